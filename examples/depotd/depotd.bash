# bash completion for depotd
_depotd() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ ${prev} == --root ]]; then
        COMPREPLY=($(compgen -d -- "${cur}"))
        return
    fi
    COMPREPLY=($(compgen -W "--root --quiet --version --help" -- "${cur}"))
}
complete -F _depotd depotd
