# fish completion for unbundle: options, and after -f and -C, file and folder names. Installed as
# share/fish/vendor_completions.d/unbundle.fish.
complete -c unbundle -s f -l file -r -F -d 'read BUNDLE ("-": standard input); operands become PATTERNs'
complete -c unbundle -s C -l directory -x -a '(__fish_complete_directories)' -d 'unpack beneath DIR'
complete -c unbundle -s k -l keep-old-files -d 'replace nothing; report each file kept'
complete -c unbundle -l skip-old-files -d 'replace nothing, silently'
complete -c unbundle -s O -l to-stdout -d "write the members' contents to standard output"
complete -c unbundle -l exclude -x -d 'leave out the members PATTERN excludes'
complete -c unbundle -l strip-components -x -d 'drop N leading folder names from each name'
complete -c unbundle -s t -l list -d 'write nothing; list the members'
complete -c unbundle -s d -l diff -d 'write nothing; show what unpacking would change, as a diff'
complete -c unbundle -l compare -d 'write nothing; show what unpacking would change, as a diff'
complete -c unbundle -l color -f -a 'auto always never' -d 'colour the diff (--color=WHEN)'
complete -c unbundle -s v -l verbose -d 'name each file written'
complete -c unbundle -l jobs -x -a '1 2 3 4' -d 'write with N threads'
complete -c unbundle -l eol -x -a 'lf crlf' -d 'end each line written with LF or CR LF'
complete -c unbundle -l all-or-nothing -d 'change nothing unless every member can be written'
complete -c unbundle -l markdown -d "read a chat reply: each member's contents are the fenced block after its header line"
complete -c unbundle -s h -l help -d 'print the help'
complete -c unbundle -l version -d 'print the version'
