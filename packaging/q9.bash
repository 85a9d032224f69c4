# bash completion for q9: the command word first, then archive names, then files.

_q9_archive_exts='q|zip|arj|lzh|lha|zoo|ha|rar|tar|tgz|tar.gz|arc|pak|arx|put|sqz|hap|exe'

_q9() {
    local cur word i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    # Long options come before the command word; find where that word is. Bash splits
    # "--names=raw" at the '=' into three words.
    i=1
    while [[ $i -lt $COMP_CWORD && ( ${COMP_WORDS[i]} == --* || ${COMP_WORDS[i]} == = ||
             ${COMP_WORDS[i-1]} == = ) ]]; do
        i=$((i + 1))
    done
    if [[ ${COMP_WORDS[COMP_CWORD-1]} == = && ${COMP_WORDS[COMP_CWORD-2]} == --names ]]; then
        COMPREPLY=($(compgen -W 'auto raw cp437 cp850 cp852 cp866 cp1252' -- "$cur"))
        return
    fi
    if [[ $cur == = && ${COMP_WORDS[COMP_CWORD-1]} == --names ]]; then
        COMPREPLY=(auto raw cp437 cp850 cp852 cp866 cp1252)
        return
    fi
    if [[ $COMP_CWORD -eq $i ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version --names=' -- "$cur"))
            [[ ${COMPREPLY[0]} == --names= ]] && compopt -o nospace 2>/dev/null
        else
            COMPREPLY=($(compgen -W 'a d e f h l t x p r u' -- "$cur"))
        fi
        return
    fi
    if [[ $COMP_CWORD -eq $((i + 1)) ]]; then
        # Directories to walk into, and files with an archive extension (any case).
        local IFS=$'\n'
        local ext_re="\\.(${_q9_archive_exts}|q[0-9][0-9])\$"
        local f
        compopt -o filenames 2>/dev/null
        for f in $(compgen -f -- "$cur"); do
            if [[ -d $f || ${f,,} =~ $ext_re ]]; then
                COMPREPLY+=("$f")
            fi
        done
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _q9 q9
