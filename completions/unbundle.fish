# fish completion for unbundle: options; after -f and -C, file and folder names; and once -f has
# named a bundle, the names of its members, a folder at a time. Installed as
# share/fish/vendor_completions.d/unbundle.fish.

# The bundles -f names on the command line before the token being completed, one a line: "-f B",
# "-fB", "-tvf B", "--file B" and "--file=B"; standard input ("-") is not read.
function __fish_unbundle_bundles
    set -l tokens (commandline -opc)
    set -e tokens[1]
    while set -q tokens[1]
        set -l word $tokens[1]
        set -e tokens[1]
        set -l value
        switch $word
            case --
                break
            case --file
                set value $tokens[1]
                set -e tokens[1]
            case '--file=*'
                set value (string replace -- --file= '' $word)
            case '--*'
            case '-?*'
                # A cluster of short options: -C or -f takes the rest, or the next token.
                set -l rest (string sub -s 2 -- $word)
                while test -n "$rest"
                    set -l c (string sub -l 1 -- $rest)
                    set rest (string sub -s 2 -- $rest)
                    if test "$c" = C
                        test -z "$rest"; and set -e tokens[1]
                        break
                    else if test "$c" = f
                        if test -n "$rest"
                            set value $rest
                        else
                            set value $tokens[1]
                            set -e tokens[1]
                        end
                        break
                    end
                end
        end
        if test -n "$value" -a "$value" != -
            string replace -r -- '^~/' "$HOME/" $value
        end
    end
end

function __fish_unbundle_has_bundles
    set -l bundles (__fish_unbundle_bundles)
    set -q bundles[1]
end

# The members of those bundles (as `unbundle -t -0` lists them, each name whole) that begin with
# the text typed, each cut after the next "/" past it.
function __fish_unbundle_members
    set -l args
    for bundle in (__fish_unbundle_bundles)
        set -a args -f $bundle
    end
    set -q args[1]; or return
    set -l command (commandline -opc)[1]
    set -l typed (commandline -ct | string unescape 2>/dev/null)
    set -l length (string length -- "$typed")
    for name in ($command -t -0 $args 2>/dev/null | string split0)
        test "$length" -eq 0; or test (string sub -l $length -- $name) = "$typed"; or continue
        set -l rest (string sub -s (math $length + 1) -- $name)
        if string match -q -- '*/*' $rest
            set name "$typed"(string split -m 1 / -- $rest)[1]/
        end
        echo $name
    end | sort -u
end

complete -c unbundle -n __fish_unbundle_has_bundles -f -a '(__fish_unbundle_members)'
complete -c unbundle -s f -l file -r -F -d 'read BUNDLE ("-": standard input); operands become PATTERNs'
complete -c unbundle -s C -l directory -x -a '(__fish_complete_directories)' -d 'unpack beneath DIR'
complete -c unbundle -s k -l keep-old-files -d 'replace nothing; report each file kept'
complete -c unbundle -l skip-old-files -d 'replace nothing, silently'
complete -c unbundle -s O -l to-stdout -d "write the members' contents to standard output"
complete -c unbundle -l exclude -x -d 'leave out the members PATTERN excludes'
complete -c unbundle -l strip-components -x -d 'drop N leading folder names from each name'
complete -c unbundle -s t -l list -d 'write nothing; list the members'
complete -c unbundle -s 0 -l null -d 'with -t, end each name, as it is, with a zero byte'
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
