# bash completion for depotd
_depotd() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    case ${prev} in
        --root)
            COMPREPLY=($(compgen -d -- "${cur}"))
            return
            ;;
        --state)
            COMPREPLY=($(compgen -f -- "${cur}"))
            return
            ;;
        --group)
            COMPREPLY=($(compgen -g -- "${cur}"))
            return
            ;;
        --log-level)
            COMPREPLY=($(compgen -W "error warning notice info debug" -- "${cur}"))
            return
            ;;
        --max-files-per-type) return ;;
    esac
    COMPREPLY=($(compgen -W "--root --state --fresh-state --max-files-per-type --group --log-level --quiet --version --help" -- "${cur}"))
}
complete -F _depotd depotd
