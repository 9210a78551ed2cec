# bash completion for bundle: options, and after -o, -C, -T, --preamble and their long forms,
# file and folder names. Installed as share/bash-completion/completions/bundle. Needs bash alone:
# no helper from the bash-completion package.

_bundle()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--output=x" at "=": put the option back before its value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
    -o | --output | -T | --files-from | --preamble)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    -C | --directory)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --exclude)
        COMPREPLY=()
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-0 --null -C --directory= -o --output= -T --files-from=
            --add-final-newline --chat --crlf --no-crlf --exclude= --exclude-vcs
            --exclude-vcs-ignores --no-quote --preamble --skip-refused -h --help --version' -- "$cur")
        if [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _bundle bundle
