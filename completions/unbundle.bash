# bash completion for unbundle: options; after -f, -C and their long forms, file and folder
# names; and once -f has named a bundle, the names of its members, a folder at a time. Installed
# as share/bash-completion/completions/unbundle. Needs bash alone: no helper from the
# bash-completion package.

# The text of a word as typed (a leading quote, and backslashes before characters, undone), into
# REPLY: what the members' names are compared with.
_unbundle_typed_text()
{
    local word=$1 i c
    REPLY=
    [[ $word == [\'\"]* ]] && word=${word:1}
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $c == \\ ]]; then
            ((i++))
            c=${word:i:1}
        fi
        REPLY+=$c
    done
}

# The bundles -f names on the line before the word being completed, into the array bundles:
# "-f B", "-fB", "-tvf B", "--file B" and "--file=B" (which bash splits at "="); standard input
# ("-") is not read.
_unbundle_named_bundles()
{
    local i k word value takes
    bundles=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        value=
        takes=
        case $word in
        --)
            return 0
            ;;
        --file)
            takes=next
            ;;
        --file=?*)
            value=${word#--file=}
            ;;
        --*) ;;
        -?*)
            # A cluster of short options: -C or -f takes the rest, or the next word.
            for ((k = 1; k < ${#word}; k++)); do
                case ${word:k:1} in
                C)
                    ((k + 1 < ${#word})) || ((i++))
                    break
                    ;;
                f)
                    value=${word:k+1}
                    [[ -z $value ]] && takes=next
                    break
                    ;;
                esac
            done
            ;;
        esac
        if [[ $takes == next ]]; then
            ((i + 1 < COMP_CWORD)) || continue
            ((i++))
            value=${COMP_WORDS[i]}
            if [[ $value == = ]]; then
                ((i + 1 < COMP_CWORD)) || continue
                ((i++))
                value=${COMP_WORDS[i]}
            fi
        fi
        if [[ -n $value && $value != - ]]; then
            _unbundle_typed_text "$value"
            value=$REPLY
            [[ $value == "~/"* ]] && value=$HOME/${value#"~/"}
            bundles+=("$value")
        fi
    done
}

# The members of the bundles named with -f that begin with the text typed, each cut after the
# next "/" past it, so that a tree is completed a folder at a time.
_unbundle_members()
{
    local -a bundles names args=()
    local command=${COMP_WORDS[0]} name rest
    _unbundle_named_bundles
    ((${#bundles[@]} > 0)) || return 1
    for name in "${bundles[@]}"; do
        args+=(-f "$name")
    done
    [[ $command == "~/"* ]] && command=$HOME/${command#"~/"}
    # Each name as it is, ended by a zero byte: any name comes back whole.
    mapfile -d '' names < <("$command" -t -0 "${args[@]}" 2>/dev/null)
    _unbundle_typed_text "$1"
    local typed=$REPLY
    local -A seen=()
    COMPREPLY=()
    for name in "${names[@]}"; do
        [[ $name == "$typed"* ]] || continue
        rest=${name:${#typed}}
        [[ $rest == */* ]] && name=$typed${rest%%/*}/
        [[ -n ${seen[$name]} ]] && continue
        seen[$name]=1
        COMPREPLY+=("$name")
    done
    # Quoted as file names are; a folder's candidate ends in "/", and its members follow.
    compopt -o filenames 2>/dev/null
    for name in "${COMPREPLY[@]}"; do
        if [[ $name == */ ]]; then
            compopt -o nospace 2>/dev/null
            break
        fi
    done
    return 0
}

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
        mapfile -t COMPREPLY < <(compgen -W '-0 --null -C --directory= -f --file= -k --keep-old-files
            --skip-old-files -O --to-stdout --exclude= --strip-components= -t --list -d --diff --compare
            --color --color= -v --verbose --jobs= --eol= --markdown --all-or-nothing -h --help --version' -- "$cur")
        if [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    # With -f the operands are PATTERNs: the members' names. Else bundles: file names.
    _unbundle_members "$cur" && return 0
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _unbundle unbundle
