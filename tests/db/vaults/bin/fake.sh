# Sourced by the fake vault tools of this folder.
#   fake_log "$@"   appends the argv (one argument a line, then "--") to $VD_FAKE_LOG and the
#                   BW_* and VAULT_* variables the tool got (NAME=VALUE lines, then "--") to
#                   $VD_FAKE_LOG.env, one record per run in both
#   answer NAME     $VD_FAKE_DIR/NAME.fifo first when it is a FIFO (blocking until written), then
#                   NAME.out on stdout, NAME.err on stderr, and NAME.exit as the exit code (0)
#   joined          the argv joined as "a|b|c|", to compare whole argument lists
PATH=/usr/bin:/bin
fake_log() {
  [ -n "$VD_FAKE_LOG" ] || return 0
  for a in "$@"; do printf '%s\n' "$a"; done >> "$VD_FAKE_LOG"
  echo -- >> "$VD_FAKE_LOG"
  { env | grep -E '^(BW|VAULT)_' | sort; echo --; } >> "$VD_FAKE_LOG.env"
}
answer() {
  f="$VD_FAKE_DIR/$1"
  [ -p "$f.fifo" ] && cat "$f.fifo"
  [ -f "$f.out" ] && cat "$f.out"
  [ -f "$f.err" ] && cat "$f.err" >&2
  code=0
  [ -f "$f.exit" ] && code=$(cat "$f.exit")
  exit "$code"
}
joined=$(for a in "$@"; do printf '%s|' "$a"; done)
