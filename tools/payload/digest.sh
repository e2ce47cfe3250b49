# Shell form of the program's file digest, for the build and the payload
# generator: MD5 over at most eight 64 KiB blocks spread across the file, as 32
# upper-case hexadecimal digits. Source this file, then call
#   vbx_sampled_digest FILE
vbx_sampled_digest() {
  local file=$1 size blocks gap i
  size=$(stat -c %s -- "$file") || return 1
  if (( size >= 524288 )); then
    blocks=8
  elif (( size <= 65536 )); then
    blocks=1
  else
    blocks=$(( size / 65536 ))
  fi
  if (( blocks <= 1 )); then gap=0; else gap=$(( (size - 65536 * blocks) / (blocks - 1) )); fi
  local sum
  sum=$(for (( i = 0; i < blocks; i++ )); do
          dd if="$file" bs=65536 skip=$(( i * (gap + 65536) )) count=65536 \
             iflag=skip_bytes,count_bytes status=none || exit 1
        done | md5sum) || return 1
  sum=${sum%% *}
  echo "${sum^^}"
}
