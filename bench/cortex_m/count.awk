# SPDX-License-Identifier: MIT
# Instructions executed under QEMU: each translated block's instruction
# count (from -d in_asm) times the number of times it ran (from
# -d nochain,exec, which logs every run of a block).
/^IN:/ { inside = 1; n = 0; next }
inside && /^0x[0-9a-f]+:/ { if (n == 0) first = substr($1, 3, 8); n++; next }
inside { if (n > 0) instructions[first] = n; inside = 0 }
/^Trace/ { line = $0; sub(/^[^[]*\[/, "", line); split(line, field, "/"); runs[field[2]]++ }
END { total = 0; for (block in runs) total += runs[block] * instructions[block]; print total }
