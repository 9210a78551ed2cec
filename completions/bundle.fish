# fish completion for bundle: options, and after -o, -C, -T and --preamble, file and folder names.
# Installed as share/fish/vendor_completions.d/bundle.fish.
complete -c bundle -s 0 -l null -d 'LIST entries end with a zero byte'
complete -c bundle -s C -l directory -x -a '(__fish_complete_directories)' -d 'take FILEs and LIST entries from DIR'
complete -c bundle -s o -l output -r -F -d 'write the bundle to FILE once it is whole'
complete -c bundle -s T -l files-from -r -F -d 'bundle the files named in LIST'
complete -c bundle -l add-final-newline -d 'give a last line without a line feed one'
complete -c bundle -l exclude -x -d 'leave out what PATTERN excludes'
complete -c bundle -l exclude-vcs -d 'leave out version control folders'
complete -c bundle -l preamble -r -F -d 'put the lines of FILE before the first header line'
complete -c bundle -l skip-refused -d 'leave out each file that would be refused'
complete -c bundle -s h -l help -d 'print the help'
complete -c bundle -l version -d 'print the version'
