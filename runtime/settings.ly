%% Playback map for previews.
%%
%% Included before every preview score with -dinclude-settings.  For each
%% \score with a \midi block it notes, while the MIDI is made, the notes with
%% their point-and-click links and moments, the bars, the staves with their
%% MIDI tracks and the lyric syllables; after each book it writes
%% STEM.timing.json and STEM.words.json beside the other outputs.  Without
%% \midi, neither file is written.  The MIDI itself is not changed: the
%% translators added here only listen.
%%
%% The Scheme that does this is playback-map.scm beside this file, loaded
%% once per process: a warm worker loads it while it warms up, and its
%% requests only call it.
%%
%% Written for LilyPond 2.24.

#(let* ((name '(stavel playback-map))
        (file (string-append (dirname (current-filename)) "/playback-map.scm"))
        (loaded (resolve-module name #f #:ensure #f))
        (module
         (if (and (module? loaded)
                  (module-bound? loaded 'playback-map)
                  (equal? (module-ref loaded 'loaded-from) file))
             loaded
             (begin
               (save-module-excursion (lambda () (primitive-load file)))
               (resolve-module name #f #:ensure #f)))))
   (call-with-values
       (lambda ()
         ((module-ref module 'playback-map) $defaultmidi toplevel-book-handler))
     (lambda (midi handler)
       (set! $defaultmidi midi)
       (set! toplevel-book-handler handler))))
