# Completes a command line the way bash does on TAB and prints the
# candidates, one a line:  bash tests/complete.bash 'zvpkg --me'
# The tool's completion is found by bash-completion's own loader.
. /usr/share/bash-completion/bash_completion || exit 1
line=$1
COMP_LINE=$line
COMP_POINT=${#line}
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
cmd=${COMP_WORDS[0]}
__load_completion "$cmd" || { echo "no completion for $cmd" >&2; exit 1; }
registered=$(complete -p "$cmd") || exit 1
function=${registered#*-F }
function=${function%% *}
COMPREPLY=()
"$function" "$cmd" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
