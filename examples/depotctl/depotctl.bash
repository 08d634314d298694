# bash completion for depotctl
_depotctl() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=${COMP_CWORD}
    }
    local options="--json --timeout -v -vv -vvv --verbose --version --help"
    local commands="create create-named get name open disk recover unkeep remove note ping status list"
    local types="bitmap spool jdfjmf"
    local modes="write read exclusiveread"

    # Options that take the next word as their value.
    case ${prev} in
        --timeout) COMPREPLY=(); return ;;
        --root) COMPREPLY=($(compgen -d -- "${cur}")); return ;;
        --state) COMPREPLY=($(compgen -f -- "${cur}")); return ;;
    esac

    # The command is the first word that is no option nor an option's value; its arguments count
    # from there.
    local command= at=0 i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --timeout | --root | --state) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; at=$i; break ;;
        esac
    done
    if [[ ${cur} == -* ]]; then
        case ${command} in
            name) options+=" --existing" ;;
            recover) options+=" --keep" ;;
            list) options+=" --root --state" ;;
        esac
        COMPREPLY=($(compgen -W "${options}" -- "${cur}"))
        return
    fi
    if [[ -z ${command} ]]; then
        COMPREPLY=($(compgen -W "${commands}" -- "${cur}"))
        return
    fi
    # Position of the current word among the command's arguments, options not counted.
    local position=0
    for ((i = at + 1; i < cword; i++)); do
        case ${words[i]} in
            --timeout | --root | --state) ((i++)) ;;
            -*) ;;
            *) ((position++)) ;;
        esac
    done
    case ${command}:${position} in
        create:0 | create-named:0 | name:0 | recover:0)
            COMPREPLY=($(compgen -W "${types}" -- "${cur}")) ;;
        open:1)
            COMPREPLY=($(compgen -W "${modes}" -- "${cur}")) ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _depotctl depotctl
