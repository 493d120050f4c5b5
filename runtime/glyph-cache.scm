;;; Glyph look-up memo for LilyPond's SVG back end.
;;;
;;; Written against lily/output-svg.scm of LilyPond 2.24.1.  For every glyph
;;; it draws, that file cuts the <defs> part out of the whole SVG music font
;;; (svg-defs) and compiles and runs a regexp over it (extract-glyph), which
;;; takes most of an SVG run.  Here the <defs> text is cut once per font, and
;;; the <glyph .../> element of each name is found once per font; later calls
;;; run LilyPond's own extract-glyph on that element alone.  The regexp matches
;;; the element exactly as it matched it inside the font, so the output is the
;;; same byte for byte, side effects (next-horiz-adv) included.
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
          (glyph-element-regexp (module-ref m 'glyph-element-regexp))
          ;; Keyed by identity: cached-file-contents hands out one string
          ;; per font file, and the memo below one <defs> string per font.
          (defs (make-hash-table))
          (elements (make-hash-table)))
      (module-set!
       m 'svg-defs
       (lambda (svg-font)
         (or (hashq-ref defs svg-font)
             (let ((part (svg-defs svg-font)))
               (hashq-set! defs svg-font part)
               part))))
      (module-set!
       m 'extract-glyph
       (lambda (all-glyphs glyph-name size . rest)
         (let* ((known (table-of elements all-glyphs))
                (element
                 (or (hash-ref known glyph-name)
                     (let ((found (regexp-exec
                                   (glyph-element-regexp
                                    (regexp-quote glyph-name))
                                   all-glyphs)))
                       (and found
                            (let ((text (match:substring found)))
                              (hash-set! known glyph-name text)
                              text))))))
           ;; A missing glyph goes to LilyPond with the whole font, so that
           ;; it fails exactly as it would without the memo.
           (apply extract-glyph (or element all-glyphs) glyph-name size
                  rest))))))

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
