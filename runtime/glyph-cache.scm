;;; Glyph look-up memo for LilyPond's SVG back end.
;;;
;;; Written against lily/output-svg.scm of LilyPond 2.24.1.  For every glyph
;;; it draws, that file cuts the <defs> part out of the whole SVG music font
;;; (svg-defs), compiles a regexp for the glyph's name and runs it over the
;;; font, then runs two more over the element it found (extract-glyph); that
;;; took most of an SVG run, and still most of a warm one's page output when
;;; only the search was memoised.  Here the <defs> text is cut once per font,
;;; and each glyph's element is found once per font with LilyPond's own
;;; regexps, keeping its path data; extract-glyph then builds its result with
;;; LilyPond's own dump-path, and keeps the path of each scale of a glyph
;;; drawn without offsets.  The output is the same byte for byte, side
;;; effects (next-horiz-adv) included; a glyph or attribute that is missing
;;; goes to LilyPond's extract-glyph, which fails as it always did.  The
;;; element writers (attributes, eo, eoc, ec) are replaced too, by ones that
;;; build the same text without a string port per call.
;;;
;;; Load with -e before the output name.  The output module is loaded by
;;; LilyPond only when the first SVG page is written (it reads options such as
;;; svg-woff when it loads), so the memo is installed at that moment, by
;;; watching resolve-module, rather than by loading the module early.

(use-modules (ice-9 regex))

(let* ((guile (resolve-module '(guile)))
       (resolve (module-ref guile 'resolve-module))
       (name '(lily output-svg)))

  (define (table-of tables key)
    (or (hashq-ref tables key)
        (let ((table (make-hash-table)))
          (hashq-set! tables key table)
          table)))

  (define (install! m)
    (let ((svg-defs (module-ref m 'svg-defs))
          (extract-glyph (module-ref m 'extract-glyph))
          (dump-path (module-ref m 'dump-path))
          (glyph-element-regexp (module-ref m 'glyph-element-regexp))
          (unicode-regexp (module-ref m 'glyph-unicode-value-regexp))
          (path-regexp (module-ref m 'glyph-path-regexp))
          (advance (module-variable m 'next-horiz-adv))
          ;; Keyed by identity: cached-file-contents hands out one string
          ;; per font file, and the memo below one <defs> string per font.
          (defs (make-hash-table))
          (glyphs (make-hash-table)))

      ;; What extract-glyph reads from a glyph's element, found once: its
      ;; path data (#f without), the path of each font scale, and whether
      ;; it has the unicode attribute; #f for a glyph the font lacks.
      (define (glyph-of all-glyphs glyph-name)
        (let ((known (table-of glyphs all-glyphs)))
          (or (hash-ref known glyph-name)
              (let ((found (regexp-exec
                            (glyph-element-regexp (regexp-quote glyph-name))
                            all-glyphs)))
                (and found
                     (let* ((element (match:substring found))
                            (d (regexp-exec path-regexp element))
                            (glyph (vector (and d (match:substring d 1))
                                           '()
                                           (and (regexp-exec unicode-regexp element) #t))))
                       (hash-set! known glyph-name glyph)
                       glyph))))))

      (module-set!
       m 'svg-defs
       (lambda (svg-font)
         (or (hashq-ref defs svg-font)
             (let ((part (svg-defs svg-font)))
               (hashq-set! defs svg-font part)
               part))))
      ;; LilyPond's extract-glyph, with the element's attributes taken from
      ;; the memo rather than found again by regexps compiled per call.
      (module-set!
       m 'extract-glyph
       (lambda (all-glyphs glyph-name size . rest)
         (let ((glyph (glyph-of all-glyphs glyph-name)))
           (if (not (and glyph (vector-ref glyph 2)))
               ;; A missing glyph or attribute goes to LilyPond with the
               ;; whole font, so that it fails exactly as it would.
               (apply extract-glyph all-glyphs glyph-name size rest)
               (let ((d (vector-ref glyph 0))
                     (font-scale (ly:format "~4f" (/ size 1000))))
                 (cond
                  ((pair? rest)
                   (let ((path (if d
                                   (dump-path d font-scale (caddr rest) (cadddr rest))
                                   "")))
                     (variable-set! advance (+ (variable-ref advance) (car rest)))
                     path))
                  ((not d) "")
                  ;; Without offsets the path depends on the scale alone.
                  ((assoc-ref (vector-ref glyph 1) font-scale))
                  (else
                   (let ((path (dump-path d font-scale)))
                     (vector-set! glyph 1 (acons font-scale path (vector-ref glyph 1)))
                     path))))))))
      (install-element-writers! m)))

  ;; LilyPond's attributes, eo, eoc and ec build every element of a page
  ;; with simple-format, whose string port per call made most of the page
  ;; output's garbage (37 MB for a 260-bar score).  The same texts with
  ;; string-append: ~s of a symbol is its written form, kept per symbol;
  ;; ~a of a string is the string itself.
  (define (install-element-writers! m)
    (let ((written (make-hash-table)))
      (define (written-form x)
        (if (symbol? x)
            (or (hashq-ref written x)
                (let ((text (object->string x write)))
                  (hashq-set! written x text)
                  text))
            (object->string x write)))
      (define (displayed x)
        (if (string? x) x (object->string x display)))
      (define (attributes alist)
        (string-concatenate
         (map (lambda (x)
                (let ((value (cdr x)))
                  (string-append " " (written-form (car x)) "=\""
                                 (if (number? value)
                                     (ly:format "~4f" value)
                                     (displayed value))
                                 "\"")))
              alist)))
      (module-set! m 'attributes attributes)
      (module-set!
       m 'eo
       (lambda (entity newline . alist)
         (string-append "<" (written-form entity) (attributes alist)
                        ">" (if newline "\n" ""))))
      (module-set!
       m 'eoc
       (lambda (entity . alist)
         (string-append "<" (written-form entity) (attributes alist) "/>\n")))
      (module-set!
       m 'ec
       (lambda (entity)
         (string-append "</" (written-form entity) ">\n")))))

  ;; The module counts as loaded once its last definition exists.
  (define (loaded m)
    (and (module? m)
         (module-bound? m 'stencil-dispatch-alist)
         m))

  ;; Guile's evaluator resolves modules itself the first time it runs a piece
  ;; of this (interpreted) code, which calls the hook again: the flag keeps
  ;; those inner calls to the plain look-up.
  (define checking #f)

  (define (try-install! m)
    (catch #t
      (lambda () (install! m))
      (lambda _ #f)))

  (let ((m (loaded (resolve name #f #:ensure #f))))
    (if m
        (try-install! m)
        (module-set!
         guile 'resolve-module
         (lambda args
           (let ((result (apply resolve args)))
             (if (not checking)
                 (begin
                   (set! checking #t)
                   (let ((m (and (pair? args)
                                 (equal? (car args) name)
                                 (loaded result))))
                     (if m
                         (begin
                           (module-set! guile 'resolve-module resolve)
                           (try-install! m))))
                   (set! checking #f)))
             result))))))
