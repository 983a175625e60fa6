# bash completion for tavrelo-cli. The formats convert writes are asked of the
# program itself, so the list follows the build.

_tavrelo_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local common="-q --quiet -h --help --version"
  local cmd="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      make | info | convert | frames)
        cmd=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  COMPREPLY=()
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$common" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "make info convert frames" -- "$cur"))
    fi
    return
  fi

  case $prev in
    --delay | --bits | --loop | --frame | --from | --to | --fps | --every | --comment | --sizes)
      return
      ;;
    --format)
      local formats
      formats=$("${COMP_WORDS[0]}" --help 2>/dev/null | sed -n 's/^formats convert writes: //p' | tr -d ,)
      COMPREPLY=($(compgen -W "$formats" -- "$cur"))
      return
      ;;
  esac

  local opts=""
  case $cmd in
    make) opts="-o --output --delay --bits --comment --loop --optimize --no-optimize --keep-going --from --to --fps --every" ;;
    info) opts="--json" ;;
    convert) opts="--frame --format --sizes --strict" ;;
    frames) opts="--force" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts $common" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _tavrelo_cli tavrelo-cli
