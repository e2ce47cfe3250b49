# Sourced by scripts/bench and scripts/bench-download: runs a Windows benchmark
# under wine and answers its requests between runs (a line "wait <what>"):
#   wait sync               write dirty pages back, then "ok"
#   wait curl <url> <file>  download with curl into the file (a Z: path), then
#                           curl's seconds
#   wait remove <folder>    remove the folder (a Z: path to a vbx_* folder or
#                           inside one) with everything in it, then "ok"
# Every other line of the benchmark is printed, without its CR.
vbx_drive_wine() {
  local line what url file path secs
  coproc VBX_BENCH { VBX_BENCH_DRIVEN=1 wine "$@" 2>&1; }
  local out in pid=$VBX_BENCH_PID rc=0
  # Own copies of the pipes: bash closes the coprocess's when it ends.
  exec {out}<&"${VBX_BENCH[0]}" {in}>&"${VBX_BENCH[1]}"
  while IFS= read -r line <&"$out"; do
    line=${line%$'\r'}
    case "$line" in
      "wait sync")
        sync
        echo ok >&"$in" ;;
      "wait curl "*)
        read -r what url file <<<"${line#wait }"
        path=${file#[Zz]:}
        path=${path//\\//}
        secs=$(curl -s -o "$path" -w '%{time_total}' "$url" || echo 0)
        echo "$secs" >&"$in" ;;
      "wait remove "*)
        file=${line#wait remove }
        path=${file#[Zz]:}
        path=${path//\\//}
        if [[ "$file" == [Zz]:* && "$path" == /*/vbx_* && "$path" != *..* ]]; then
          rm -rf -- "$path"
          echo ok >&"$in"
        else
          echo refused >&"$in"
        fi ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
  wait "$pid" || rc=$?
  exec {out}<&- {in}>&-
  return $rc
}
