;;; Warm LilyPond worker.
;;;
;;; Loaded last on LilyPond's command line with -e, after the options of a
;;; compile and "-o STEM" and without an input file.  Written for LilyPond
;;; 2.24.1, whose -e code runs before any input file is read.
;;;
;;; Protocol: one line "READY" on descriptor 3 once requests can be taken.
;;; Each request is one datum on standard input, (N "input file" "work
;;; folder"), read with `read' (never evaluated).  The input is engraved as the
;;; command line's options would engrave it, with the outputs written to the
;;; work folder under STEM, and what LilyPond prints for it on standard output
;;; and standard error going to "worker.stdout" and "worker.stderr" there.
;;; Each request runs in a process forked from the worker; then the line
;;; "DONE N 0" (it exited with status 0) or "DONE N 1" (anything else) goes
;;; to descriptor 3.  "(cancel N)" kills the process of request N (or of one
;;; numbered lower) while it runs, which is then answered "DONE N 1", or
;;; answers such a request at once when it comes later.  End of input ends
;;; the worker with status 0.

(use-modules (ice-9 format) (ice-9 binary-ports) (rnrs bytevectors) (system foreign))

(let* ((lily (resolve-module '(lily)))
       (lilypond-file (module-ref lily 'lilypond-file))
       (session-terminate (module-ref lily 'session-terminate))
       (home (false-if-exception (getcwd)))
       (abandon (make-prompt-tag 'request))
       (replies (catch #t
                  (lambda () (fdopen 3 "w"))
                  (lambda _
                    (display "worker.scm: file descriptor 3 is not open\n"
                             (current-error-port))
                    (primitive-exit 2)))))

  ;; The worker's state: everything it changes between requests.  A request's
  ;; process is a fork, so nothing a score does reaches these.
  ;;
  ;; Requests cancelled so far: every number up to this one.  Numbers only
  ;; grow, so a cancel that comes before its request or after its answer
  ;; costs nothing.
  (define cancelled-upto -1)
  ;; Data read while a request ran, other than cancels, in order; they are
  ;; taken before the input is read again.
  (define deferred '())
  ;; #f once the end of the input has been read.
  (define input-open #t)
  ;; Whether the warm-up has run (it runs once).
  (define warmed #f)
  ;; Whether a request has been answered: from then on the warm-up waits
  ;; only until nothing else waits.
  (define answered #f)

  (define (reply! text)
    (display text replies)
    (newline replies)
    (force-output replies))

  ;; Paths in requests are taken from the folder the worker started in, as
  ;; LilyPond takes the paths of its command line.
  (define (from-home path)
    (if (or (is-absolute? path) (not home)) path (string-append home "/" path)))

  (define (open-log file)
    (open-fdes file (logior O_WRONLY O_CREAT O_TRUNC) #o644))

  (define (saved-copy fd)
    (let ((copy (dup->fdes fd)))
      (fcntl copy F_SETFD FD_CLOEXEC)
      copy))

  ;; LilyPond's C++ side writes to descriptor 2 directly, so a request's logs
  ;; are set up at the descriptor level: OUT and ERR take descriptors 1 and 2
  ;; while THUNK runs.
  (define (with-logs out err thunk)
    (let* ((out-fd (open-log out))
           (err-fd (catch #t
                     (lambda () (open-log err))
                     (lambda (key . args)
                       (close-fdes out-fd)
                       (apply throw key args))))
           (saved-out (saved-copy 1))
           (saved-err (saved-copy 2)))
      (dynamic-wind
        (lambda ()
          (flush-all-ports)
          (dup2 out-fd 1)
          (dup2 err-fd 2))
        thunk
        (lambda ()
          (flush-all-ports)
          (dup2 saved-out 1)
          (dup2 saved-err 2)
          (for-each close-fdes (list out-fd err-fd saved-out saved-err))))))

  (define (write-utf8 port text)
    (put-bytevector port (string->utf8 text))
    (force-output port))

  ;; State of the SVG back end that a compile cut short could leave behind;
  ;; after a finished compile it holds these values anyway.
  (define (reset-svg-output!)
    (let ((m (resolve-module '(lily output-svg) #f #:ensure #f)))
      (if (and (module? m) (module-bound? m 'have-grob-cause?))
          (begin
            (module-set! m 'have-grob-cause? #f)
            (module-set! m 'next-horiz-adv 0.0)))))

  ;; A Scheme error while a book is engraved ends LilyPond: init.ly turns
  ;; protected-scheme-parsing off around the book handler and the handler then
  ;; exits.  A throw handler nearer the error than LilyPond's own leaves the
  ;; request instead, so only that request fails.
  (define (guard-book-process! name)
    (let ((process (module-ref lily name)))
      (module-set!
       lily name
       (lambda args
         (with-throw-handler #t
           (lambda () (apply process args))
           (lambda (key . rest) (abort-to-prompt abandon key rest)))))))

  (define (write-exception key args)
    (write-utf8 (current-error-port)
                (call-with-output-string
                 (lambda (port)
                   (display "fatal error: " port)
                   (print-exception port #f key args)))))

  ;; The per-file steps of lilypond-all, then what lilypond-main prints at
  ;; the end of a run.  Gives #t on success.  With RESTORE, LilyPond's
  ;; session, options, fonts and SVG output are then put back as they were,
  ;; which the worker's own warm-up needs; a request's process just ends.
  (define (engrave input restore)
    (let ((options (ly:all-options))
          (failed #f))
      (dynamic-wind
        (lambda () #f)
        (lambda ()
          (call-with-prompt abandon
            (lambda ()
              (lilypond-file (lambda (key file) (set! failed file)) input))
            (lambda (k key args)
              (write-exception key args)
              (set! failed input))))
        (lambda ()
          (ly:check-expected-warnings)
          (if restore
              (begin
                (session-terminate)
                (for-each (lambda (option) (ly:set-option (car option) (cdr option)))
                          options)
                (ly:reset-all-fonts)
                (reset-svg-output!)))
          (flush-all-ports)))
      (if failed
          ;; LilyPond says this with ly:error, which would end the process.
          (write-utf8 (current-error-port)
                      (simple-format #f "fatal error: failed files: ~S\n"
                                     failed))
          (ly:basic-progress (G_ "Success: compilation successfully completed")))
      (not failed)))

  ;; Engraves INPUT with its outputs and logs in FOLDER; gives #t when it
  ;; engraved.
  (define (engrave-in! input folder restore)
    (let ((ok #f))
      (catch #t
        (lambda ()
          (chdir (from-home folder))
          (with-logs "worker.stdout" "worker.stderr"
            (lambda ()
              (catch #t
                (lambda () (set! ok (engrave (from-home input) restore)))
                (lambda (key . args) (write-exception key args))))))
        (lambda _ (set! ok #f)))
      ok))

  (define (cancel? datum)
    (and (list? datum)
         (= (length datum) 2)
         (eq? (car datum) 'cancel)
         (exact-integer? (cadr datum))))

  (define (note-cancel! datum)
    (set! cancelled-upto (max cancelled-upto (cadr datum))))

  ;; The next datum of the input, or #f when none is there yet: only what is
  ;; already buffered or waiting in the pipe is read, white space first.
  (define (read-ready)
    (let ((port (current-input-port)))
      (let skip ()
        (cond
         ((not (char-ready? port)) #f)
         ((eof-object? (peek-char port)) (read-char port))
         ((char-whitespace? (peek-char port)) (read-char port) (skip))
         (else (catch #t (lambda () (read port)) (lambda _ #f)))))))

  ;; A pipe whose write end only the request's process holds: its read end
  ;; ends when that process does.  Programs a score starts do not keep it.
  (define (child-end-pipe)
    (let ((ends (pipe)))
      (fcntl (cdr ends) F_SETFD FD_CLOEXEC)
      ends))

  ;; Waits for request N's process PID, reading the input meanwhile: a
  ;; cancel of N kills that process, which this process alone reaps, so the
  ;; pid cannot have been reused.  Gives the wait status.
  (define (await-child! n pid ends)
    (let wait ((killed #f))
      (let ((done (waitpid pid WNOHANG)))
        (if (not (zero? (car done)))
            (cdr done)
            (let ((datum (and input-open (read-ready))))
              (cond
               ((eof-object? datum) (set! input-open #f) (wait killed))
               ((cancel? datum) (note-cancel! datum) (wait (or killed (maybe-kill! n pid))))
               (datum (set! deferred (append deferred (list datum))) (wait killed))
               (else
                ;; A second's time-out covers a process that gave its pipe
                ;; end to a process of its own.
                (false-if-exception
                 (select (if input-open (list 0 ends) (list ends)) '() '() 1))
                (wait killed))))))))

  ;; Every process a request started ends with it: its own group, and in a
  ;; sandbox of its own (where this worker is the one process besides the
  ;; sandbox's first) every other process there, which catches those that
  ;; left the group.
  (define (end-request-processes! pid)
    (false-if-exception (kill (- pid) SIGKILL))
    (if (and (equal? (getenv "STAVEL_OWN_PID_NAMESPACE") "1") (= (getpid) 2))
        (false-if-exception (kill -1 SIGKILL))))

  (define (maybe-kill! n pid)
    (and (>= cancelled-upto n)
         (begin (false-if-exception (kill pid SIGKILL)) #t)))

  ;; Each request is engraved in a process forked from this one, which stays
  ;; as it was after its warm-up: nothing a score changes in place
  ;; (LilyPond's defaults, its bindings) reaches the next request, and a
  ;; fatal error ends only that request.  The child cannot read further
  ;; requests or write replies.
  (define (serve! n input folder)
    (flush-all-ports)
    (let* ((ends (child-end-pipe))
           (pid (primitive-fork)))
      (if (zero? pid)
          (let ((ok (catch #t
                      (lambda ()
                        (setpgid 0 0)
                        (let ((null (open-fdes "/dev/null" O_RDONLY)))
                          (dup2 null 0)
                          (close-fdes null))
                        (close-port replies)
                        (engrave-in! input folder #f))
                      (lambda _ #f))))
            (flush-all-ports)
            (primitive-_exit (if ok 0 1)))
          (let ((status (begin (close-port (cdr ends))
                               (await-child! n pid (car ends)))))
            (end-request-processes! pid)
            (close-port (car ends))
            (set! answered #t)
            (reply! (format #f "DONE ~d ~d" n
                            (if (eqv? (status:exit-val status) 0) 0 1)))))))

  ;; A folder only this process uses, under TMPDIR or /tmp; #f when none
  ;; can be made.  mkdir refuses a name that exists, links included.
  (define (private-folder)
    (let ((parent (or (getenv "TMPDIR") "/tmp")))
      (let try ((left 8))
        (and (> left 0)
             (let ((folder (format #f "~a/stavel-warm-~d-~d" parent (getpid)
                                   (random 1000000000 (random-state-from-platform)))))
               (if (false-if-exception (begin (mkdir folder #o700) #t))
                   folder
                   (try (- left 1))))))))

  (define (remove-folder! folder)
    (let ((dir (opendir folder)))
      (let next ((entry (readdir dir)))
        (if (not (eof-object? entry))
            (begin
              (if (not (member entry '("." "..")))
                  (false-if-exception (delete-file (string-append folder "/" entry))))
              (next (readdir dir)))))
      (closedir dir)
      (rmdir folder)))

  ;; A small score engraved by the worker itself loads once what each
  ;; later request's process would otherwise load again: the SVG output module with
  ;; the glyph memo, the music font's definitions, and the common glyphs,
  ;; each of which takes a search of the whole font (about 7 ms) the first
  ;; time.  Its own changes are undone as after any engraving, and it is the
  ;; same score every time.
  (define warm-up-score
    "\\version \"2.24.0\"
{ \\clef treble \\key d \\major \\time 3/4
  c'4. d'8 e'16 f' r8 | cis''2 r8 bes | <c' e' g'>2.\\fermata |
  \\time 4/4 a''8 g''16 f'' e''4-. d''2->\\p | c'1\\f | r1 | r2 r4 r16 r32 r32 r8 |
  ges'4 aeses' bis' fisis' | \\break \\clef bass c1\\mf | \\clef alto c'1 | \\time 2/2 b1 \\bar \"|.\" }
")

  (define (warm-up!)
    (let ((folder (private-folder)))
      (if folder
          (begin
            (false-if-exception
             (begin
               (call-with-output-file (string-append folder "/warm-up.ly")
                 (lambda (port) (display warm-up-score port)))
               (engrave-in! (string-append folder "/warm-up.ly") folder #t)))
            (if home (false-if-exception (chdir home)))
            (false-if-exception (remove-folder! folder))))))

  ;; The warm-up runs once, after READY: as soon as the first request has
  ;; been answered and nothing waits, or when the worker has had nothing to
  ;; read for a while before any request.  Before READY it would keep the
  ;; first preview waiting (0.5-0.9 s), and beside the first request it would
  ;; slow that request, which loads what it needs itself.  While it runs the
  ;; worker reads no input: a request or cancel that comes then waits until
  ;; it ends.
  (define idle-before-warm-up 2)

  ;; Whether input is buffered, or comes within SECONDS.
  (define (input-within? seconds)
    (or (char-ready? (current-input-port))
        (let ((ready (false-if-exception (select (list 0) '() '() seconds))))
          (and ready (pair? (car ready))))))

  ;; Every LilyPond object has a finalizer. Each time the collector's table
  ;; of finalizers fills, it makes a full collection before growing it, and
  ;; again at the same size when that collection frees a quarter of them;
  ;; a request's process starts with this process's table, sized for what
  ;; this process made, and paid 4 such collections for 32 bars and 10 for
  ;; 260.  With the collector off, COUNT finalizers (free of a null pointer)
  ;; grow the table here once; the collection after them empties it,
  ;; keeping its size.
  (define (make-finalizer-room! count)
    (let ((free (dynamic-func "free" (dynamic-link))))
      (dynamic-wind
        gc-disable
        ;; for-each is compiled; a loop in this file would be interpreted.
        (lambda () (for-each make-pointer (make-list count 0) (make-list count free)))
        gc-enable)
      (gc)))

  (define (request? datum)
    (and (list? datum)
         (= (length datum) 3)
         (exact-integer? (car datum))
         (>= (car datum) 0)
         (string? (cadr datum))
         (string? (caddr datum))))

  ;; The Scheme half of the preview settings (playback-map.scm beside
  ;; settings.ly), loaded here once instead of by each request's
  ;; settings.ly, which takes it when it comes from its own folder.  Loaded
  ;; before LilyPond records its session, the module outlives every compile.
  ;; LilyPond reads the option's value as a datum: a path is a symbol.
  (define (load-preview-settings!)
    (let* ((value (ly:get-option 'include-settings))
           (settings (if (symbol? value) (symbol->string value) value)))
      (if (string? settings)
          (let ((file (string-append (dirname (from-home settings))
                                     "/playback-map.scm")))
            (if (file-exists? file)
                (false-if-exception
                 (save-module-excursion (lambda () (primitive-load file)))))))))

  (let ((room (string->number (or (getenv "STAVEL_FINALIZER_ROOM") ""))))
    (if (and (exact-integer? room) (> room 0))
        (false-if-exception (make-finalizer-room! room))))
  (set-port-encoding! (current-input-port) "UTF-8")
  (guard-book-process! 'ly:book-process)
  (guard-book-process! 'ly:book-process-to-systems)
  (load-preview-settings!)
  (ly:reset-all-fonts)
  (ly:parse-init "declarations-init.ly")
  (reply! "READY")

  (let loop ()
    (if (and (not warmed) input-open (null? deferred)
             (not (input-within? (if answered 0 idle-before-warm-up))))
        (begin
          (set! warmed #t)
          (warm-up!)))
    (let ((datum (cond
                  ((pair? deferred)
                   (let ((next (car deferred)))
                     (set! deferred (cdr deferred))
                     next))
                  ((not input-open) the-eof-object)
                  (else (catch #t
                          (lambda () (read (current-input-port)))
                          (lambda _ #f))))))
      (cond
       ((eof-object? datum)
        (flush-all-ports)
        (primitive-exit 0))
       ((cancel? datum) (note-cancel! datum))
       ((and (request? datum) (<= (car datum) cancelled-upto))
        (reply! (format #f "DONE ~d 1" (car datum))))
       ((request? datum)
        (apply serve! datum))
       ((and (pair? datum) (exact-integer? (car datum)))
        (reply! (format #f "DONE ~d 1" (car datum)))))
      (loop))))
