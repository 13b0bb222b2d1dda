#!/usr/bin/env bash
# Writes the seed requests of the bridge fuzzer into corpus/bridge_request/: one
# request of each op, unknown ops, and each way a request is refused.
set -euo pipefail
out="$(dirname "$0")/corpus/bridge_request"
mkdir -p "$out"

# request NAME OP LENGTH_HEX8 [PAYLOAD_PRINTF] [MAGIC] [STATUS_AND_RESERVED_HEX]
request() {
  local name=$1 op=$2 len=$3 payload=${4-} magic=${5-20GDRBWK} middle=${6-000000}
  {
    printf '%s' "$magic"
    printf "\\x$(printf %02x "$op")"
    printf "\\x${middle:0:2}\\x${middle:2:2}\\x${middle:4:2}"
    printf "\\x${len:0:2}\\x${len:2:2}\\x${len:4:2}\\x${len:6:2}"
    printf "$payload"
  } >"$out/$name"
}

request op1_status 1 00000000
request op2_set_clipboard 2 00000012 'Hello Headless Mac'
request op2_empty_text 2 00000000
request op2_not_utf8 2 00000004 '\xc0\xaf\xed\xa0'
request op2_reserved_bytes_set 2 00000003 'abc' 20GDRBWK 01ffff
request op3_get_clipboard 3 00000000
request op4_drop_image 4 00000010 '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR'
request op4_eight_bytes 4 00000008 '\x89PNG\r\n\x1a\n'
request op4_nine_bytes 4 00000009 'not a png'
request op3_trailing_bytes 3 00000000 'unread tail'
request op0_unknown 0 00000000
request op9_unknown 9 00000002 'xy'
request bad_magic 1 00000000 '' 20GDRBWX
request over_long_length 4 01000001 '\x89PNG\r\n\x1a\n'
request max_length_truncated 4 01000000 '\x89PNG\r\n\x1a\n'
request truncated_payload 2 00000064 'only ten b'
printf '20GDRBWK\x01' >"$out/truncated_header"
