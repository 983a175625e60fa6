#!/usr/bin/env zsh
# SPDX-License-Identifier: GPL-3.0-or-later
# Prints the words zsh's completion offers at the end of each command line, the
# way an interactive shell would after Tab: a line "= LINE", then one word a line.
#   zsh -f zsh_complete.zsh DIR 'tavrelo-cli make --dither ' 'tavrelo-cli i'
# DIR holds the completion function (_tavrelo-cli). A shell runs on a pseudo
# terminal with the completion system loaded from DIR; compadd is wrapped so
# that every word it would offer is printed instead of inserted.
emulate -L zsh
setopt no_beep
zmodload zsh/zpty || exit 3
dir=$1
shift

zpty shell 'zsh -f -i'
# Reads what the shell writes until it holds $1 and after it $2; gives up after
# 20 s. Input is sent only once the line editor waits for it: bytes typed while
# a command runs would meet the terminal's own line editing (^U, Tab).
out=''
await() {
  local chunk
  integer end=$(( SECONDS + 20 ))
  while (( SECONDS < end )); do
    if zpty -r -t shell chunk; then
      out+=$chunk
      [[ $out == *"$1"*"$2"* ]] && return 0
    else
      sleep 0.05
    fi
  done
  print -u2 "zsh_complete: no answer from the shell"
  exit 4
}
# The line editor asks the terminal for bracketed paste as it starts reading.
prompt=$'\e[?2004h'
zpty -w shell "PS1='' PS2='' PROMPT_EOL_MARK=''; unsetopt prompt_sp beep"
zpty -w shell "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# The words a call of compadd would add (calls that only fill arrays pass).
zpty -w shell 'compadd() {
  if (( $@[(I)-[OAD]] )); then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"
  local h; for h in $hits; do print -r -- "<offer>$h</offer>"; done
}'
zpty -w shell "print -r -- '<rea''dy>'"
await "<ready>" "$prompt"
for line in "$@"; do
  out=''
  # Typed as a user types it, then Tab; the marker after it shows the list ended.
  zpty -n -w shell "$line"$'\t'
  zpty -w shell $'\C-u'"print -r -- '<do''ne>'"
  await "<done>" "$prompt"
  print -r -- "= $line"
  print -r -- ${out//$'\r'/} | sed -n 's/.*<offer>\(.*\)<\/offer>.*/\1/p' | sort -u
done
zpty -d shell
