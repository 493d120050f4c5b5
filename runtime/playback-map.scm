;;; Playback map for previews: the Scheme half of settings.ly.
;;;
;;; settings.ly loads this file once per process into the module
;;; (stavel playback-map) and calls `playback-map' in every score it is
;;; included into.  A warm worker loads it while it warms up, so that its
;;; requests no longer evaluate it.  See settings.ly and README.md for what
;;; it writes.
;;;
;;; Written for LilyPond 2.24.

(define-module (stavel playback-map)
  #:use-module (lily)
  #:use-module (srfi srfi-1)
  #:export (playback-map loaded-from))

;; The file this module came from, as its loader named it: settings.ly
;; takes a module loaded ahead of it only from its own folder.
(define loaded-from (current-filename))

;; Given a score's \midi definition and book handler, gives the ones to use
;; instead: the definition with a listener in every context, and a handler
;; that writes the side files after each book.  Each call keeps its own
;; record of what it heard.
(define (playback-map default-midi book-handler)
  (let* ((scores '())           ; finished scores, newest first
         (records (make-hash-table)) ; Score context -> its record
         (sequence 0)
         (born (make-hash-table)) ; context -> creation number
         (last-word (make-hash-table)) ; lyric context -> its latest word
         (owners (make-hash-table)) ; context with Staff_performer -> is a staff
         (tracked (make-hash-table)) ; owner -> #t once it has a track
         (pending '()))            ; owners that started sounding this step

    ;; One score: reversed lists of events, bars, staves and words (JSON
    ;; texts; bars as (start . number) pairs; words as vectors of start, text,
    ;; lyric line and whether a hyphen follows), the last bar number seen and
    ;; the last track handed out.
    (define (make-record) (vector '() '() '() '() #f 0))
    (define (push! record slot item)
      (vector-set! record slot (cons item (vector-ref record slot))))

    (define (record-of context)
      (let ((score (ly:context-find context 'Score)))
        (and score (hashq-ref records score))))

    (define (now context) (ly:context-current-moment context))

    ;;; JSON

    (define (json-number x)
      (if (and (exact? x) (integer? x))
          (number->string x)
          (number->string (exact->inexact x))))

    (define (json-string text)
      (call-with-output-string
       (lambda (port)
         (write-char #\" port)
         (string-for-each
          (lambda (c)
            (case c
              ((#\") (display "\\\"" port))
              ((#\\) (display "\\\\" port))
              ((#\newline) (display "\\n" port))
              ((#\return) (display "\\r" port))
              ((#\tab) (display "\\t" port))
              (else
               (let ((code (char->integer c)))
                 (if (< code 32)
                     (begin
                       (display (if (< code 16) "\\u000" "\\u001") port)
                       (display (number->string (modulo code 16) 16) port))
                     (write-char c port))))))
          text)
         (write-char #\" port))))

    (define (json-object pairs)
      (string-append
       "{"
       (string-join (map (lambda (p) (string-append (json-string (car p)) ":" (cdr p)))
                         pairs)
                    ",")
       "}"))

    (define (json-array items)
      (string-append "[" (string-join items ",") "]"))

    (define (write-json! name text)
      (let ((port (open-output-file name #:encoding "UTF-8")))
        (display text port)
        (close-port port)))

    ;;; Links, as output-svg.scm's grob-cause writes them for a note head

    (define (note-link event)
      (let ((origin (ly:event-property event 'origin))
            (wanted (ly:get-option 'point-and-click)))
        (and (ly:input-location? origin)
             (cond ((boolean? wanted) wanted)
                   ((symbol? wanted) (ly:in-event-class? event wanted))
                   (else (any (lambda (t) (ly:in-event-class? event t)) wanted)))
             (let* ((location (ly:input-file-line-char-column origin))
                    (raw-file (car location))
                    (file (if (is-absolute? raw-file)
                              raw-file
                              (string-append (ly-getcwd) "/" raw-file))))
               (format #f "textedit://~a:~a:~a:~a"
                       (ly:string-percent-encode
                        (ly:string-substitute "\\" "/" file))
                       (cadr location)
                       (caddr location)
                       (1+ (cadddr location)))))))

    ;;; MIDI tracks
    ;;
    ;; Staff_performer makes a context's track when the first audio element of
    ;; that context arrives, and the tracks follow in that order after the
    ;; control track (track 0).  Within one time step the elements are taken
    ;; depth first through the context tree, children in creation order.

    (define (owner-of context)
      (let loop ((c context))
        (cond ((not c) #f)
              ((hashq-get-handle owners c) c)
              (else (loop (ly:context-parent c))))))

    (define (sounding! context)
      (let ((owner (owner-of context)))
        (if (and owner
                 (not (hashq-ref tracked owner))
                 (not (memq owner pending)))
            (set! pending (cons owner pending)))))

    ;; Creation numbers from the top of the tree down to CONTEXT.
    (define (tree-path context)
      (let loop ((c context) (path '()))
        (if c
            (loop (ly:context-parent c)
                  (let ((n (hashq-ref born c)))
                    (if n (cons n path) path)))
            path)))

    (define (path<? a b)
      (cond ((null? a) (pair? b))
            ((null? b) #f)
            ((= (car a) (car b)) (path<? (cdr a) (cdr b)))
            (else (< (car a) (car b)))))

    ;; Score in \midi carries a default instrumentName of its own; only a name
    ;; given to the staff itself counts.
    (define (staff-name context)
      (let ((name (if (eq? (ly:context-property-where-defined context 'instrumentName)
                           context)
                      (ly:context-property context 'instrumentName)
                      '())))
        (cond ((string? name) name)
              ((and (not (null? name)) (markup? name))
               (or (false-if-exception (markup->string name)) ""))
              ;; "\\new" is what LilyPond calls a staff nobody named.
              ((equal? (ly:context-id context) "\\new") "")
              (else (ly:context-id context)))))

    (define (assign-tracks!)
      (if (pair? pending)
          (let ((owners-now (sort (reverse pending)
                                  (lambda (a b) (path<? (tree-path a) (tree-path b))))))
            (set! pending '())
            (for-each
             (lambda (owner)
               (let ((record (record-of owner)))
                 (hashq-set! tracked owner #t)
                 (if record
                     (let ((track (1+ (vector-ref record 5))))
                       (vector-set! record 5 track)
                       (if (hashq-ref owners owner)
                           (push! record 2
                                  (json-object
                                   `(("name" . ,(json-string (staff-name owner)))
                                     ("track" . ,(json-number track))))))))))
             owners-now))))

    ;;; Translators

    (define (note-event! context event)
      (let ((record (record-of context))
            (link (note-link event))
            (duration (ly:event-property event 'duration)))
        (if (and record link)
            (let ((moment (now context)))
              (push! record 0
                     (json-object
                      `(("href" . ,(json-string link))
                        ("at" . ,(json-number (ly:moment-main moment)))
                        ("grace" . ,(json-number (ly:moment-grace moment)))
                        ("length"
                         . ,(json-number
                             (if (ly:duration? duration)
                                 (ly:moment-main (ly:duration-length duration))
                                 0))))))))))

    (define (lyric-event! context event)
      (let ((record (record-of context))
            (text (ly:event-property event 'text)))
        (if (not (null? text)) (sounding! context))
        (if record
            (let ((words (cond ((string? text)
                                (markup->string (make-tied-lyric-markup text)))
                               ((markup? text)
                                (or (false-if-exception (markup->string text)) ""))
                               (else ""))))
              (if (not (string-null? words))
                  (let ((word (vector (ly:moment-main (now context)) words
                                      (or (hashq-ref born context) 0) #f)))
                    (hashq-set! last-word context word)
                    (push! record 3 word)))))))

    ;; "--" between syllables: the word goes on in the next one.
    (define (hyphen-event! context)
      (let ((word (hashq-ref last-word context)))
        (if word (vector-set! word 3 #t))))

    (define (word->json word)
      (json-object
       `(("at" . ,(json-number (vector-ref word 0)))
         ("text" . ,(json-string (vector-ref word 1)))
         ("line" . ,(json-number (vector-ref word 2)))
         ,@(if (vector-ref word 3) '(("hyphen" . "true")) '()))))

    (define (bar! context)
      (let ((record (record-of context))
            (number (ly:context-property context 'currentBarNumber))
            (position (ly:context-property context 'measurePosition)))
        (if (and record (integer? number) (not (eqv? number (vector-ref record 4))))
            ;; Before the first downbeat (a pick-up) the position is negative:
            ;; the bar then starts here.
            (let ((start (- (ly:moment-main (now context))
                            (if (ly:moment? position)
                                (max 0 (ly:moment-main position))
                                0))))
              (vector-set! record 4 number)
              (push! record 1 (cons start number))))))

    ;; The last time step is the end of the music; a bar that would start
    ;; there holds nothing.
    (define (finish-score! context)
      (assign-tracks!)
      (let ((record (hashq-ref records context))
            (end (ly:moment-main (now context))))
        (if record
            (let ((bars (filter (lambda (bar) (or (< (car bar) end) (zero? end)))
                                (reverse (vector-ref record 1)))))
              (set! scores
                    (cons (cons (json-object
                                 `(("events" . ,(json-array (reverse (vector-ref record 0))))
                                   ("bars"
                                    . ,(json-array
                                        (map (lambda (bar)
                                               (json-object
                                                `(("at" . ,(json-number (car bar)))
                                                  ("number" . ,(json-number (cdr bar))))))
                                             bars)))
                                   ("staves" . ,(json-array (reverse (vector-ref record 2))))))
                                (json-array (map word->json (reverse (vector-ref record 3)))))
                          scores))))))

    ;; The translator added to every context of \midi, given what the
    ;; context's definition consists of.
    (define (make-listener consists staff?)
      (define (has? name) (memq name consists))
      (let ((score? (has? 'Control_track_performer))
            (owner? (has? 'Staff_performer))
            (dynamic? (has? 'Dynamic_performer))
            (notes? (has? 'Note_performer))
            (drums? (has? 'Drum_note_performer))
            (lyrics? (has? 'Lyric_performer))
            (key? (has? 'Key_performer))
            (pedals? (has? 'Piano_pedal_performer)))
        (lambda (context)
          (let ((started #f))
            (define (guarded thunk)
              (catch #t thunk
                (lambda (key . args)
                  (ly:debug "settings.ly: ~a ~a" key args))))
            `((is-midi . #t)
              (initialize
               . ,(lambda (translator)
                    (guarded
                     (lambda ()
                       (set! sequence (1+ sequence))
                       (hashq-set! born context sequence)
                       (if owner? (hashq-set! owners context staff?))
                       (if score? (hashq-set! records context (make-record)))))))
              ,@(if score?
                    `((start-translation-timestep
                       . ,(lambda (translator) (guarded assign-tracks!)))
                      (process-music
                       . ,(lambda (translator) (guarded (lambda () (bar! context)))))
                      (finalize
                       . ,(lambda (translator)
                            (guarded (lambda () (finish-score! context))))))
                    '())
              ,@(if dynamic?
                    `((process-music
                       . ,(lambda (translator)
                            (if (not started)
                                (begin
                                  (set! started #t)
                                  (guarded (lambda () (sounding! context))))))))
                    '())
              (listeners
               ,@(if (or notes? drums?)
                     `((note-event
                        . ,(lambda (translator event)
                             (guarded
                              (lambda ()
                                (if (or (and notes? (ly:pitch? (ly:event-property event 'pitch)))
                                        (and drums? (not (null? (ly:event-property event 'drum-type)))))
                                    (begin
                                      (sounding! context)
                                      (note-event! context event))))))))
                     '())
               ,@(if lyrics?
                     `((lyric-event
                        . ,(lambda (translator event)
                             (guarded (lambda () (lyric-event! context event)))))
                       (hyphen-event
                        . ,(lambda (translator event)
                             (guarded (lambda () (hyphen-event! context))))))
                     '())
               ,@(if key?
                     `((key-change-event
                        . ,(lambda (translator event)
                             (guarded (lambda () (sounding! context))))))
                     '())
               ,@(if pedals?
                     (map (lambda (class)
                            (cons class
                                  (lambda (translator event)
                                    (guarded (lambda () (sounding! context))))))
                          '(sustain-event sostenuto-event una-corda-event))
                     '())))))))

    (define (with-listener def)
      (let ((consists (ly:context-def-lookup def 'consists))
            (staff? (or (eq? (ly:context-def-lookup def 'context-name) 'Staff)
                        (memq 'Staff (ly:context-def-lookup def 'aliases)))))
        (ly:context-def-modify
         def
         (ly:make-context-mod
          (list (list 'consists (make-listener consists (and staff? #t))))))))

    (define (write-side-files!)
      (if (pair? scores)
          (let ((base (ly:parser-output-name))
                (in-order (reverse scores)))
            (write-json! (string-append base ".timing.json")
                         (json-array (map car in-order)))
            (write-json! (string-append base ".words.json")
                         (json-array (map cdr in-order))))))

    (let* ((midi (ly:output-def-clone default-midi))
           (defs (filter (lambda (entry) (ly:context-def? (cdr entry)))
                         (module-map (lambda (name variable)
                                       (cons name (variable-ref variable)))
                                     (ly:output-def-scope midi)))))
      (for-each (lambda (entry)
                  (ly:output-def-set-variable! midi (car entry)
                                               (with-listener (cdr entry))))
                defs)
      (values midi
              (lambda (book)
                (book-handler book)
                (catch #t write-side-files!
                  (lambda (key . args)
                    (ly:debug "settings.ly: ~a ~a" key args))))))))
