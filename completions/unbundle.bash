# bash completion for unbundle: options, and after -f, -C and their long forms, file and folder
# names. Installed as share/bash-completion/completions/unbundle. Needs bash alone: no helper
# from the bash-completion package.

_unbundle()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--file=x" at "=": put the option back before its value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
    -f | --file)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    -C | --directory)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --exclude | --strip-components)
        COMPREPLY=()
        return 0
        ;;
    --jobs)
        mapfile -t COMPREPLY < <(compgen -W '1 2 3 4' -- "$cur")
        return 0
        ;;
    --eol)
        mapfile -t COMPREPLY < <(compgen -W 'lf crlf' -- "$cur")
        return 0
        ;;
    --color)
        # Only as --color=WHEN: a word after a bare --color is an operand.
        if [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
            mapfile -t COMPREPLY < <(compgen -W 'auto always never' -- "$cur")
            return 0
        fi
        ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-C --directory= -f --file= -k --keep-old-files --skip-old-files
            -O --to-stdout --exclude= --strip-components= -t --list -d --diff --compare --color --color= -v --verbose --jobs= --eol= --markdown --all-or-nothing -h
            --help --version' -- "$cur")
        if [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    # Bundles, or with -f member patterns: file names are the best guess either way.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _unbundle unbundle
