# SPDX-License-Identifier: MIT
# Sourced by the Cortex-M tests: boot BOARD LOADER IMAGE ADDRESS starts the
# loader on QEMU's BOARD with IMAGE placed at ADDRESS, and prints what the
# board printed through semihosting, and its status. Needs $scratch and
# fail().
boot() {
    set +e
    timeout 30 qemu-system-arm -M "$1" -nographic -monitor none -serial none \
        -semihosting-config enable=on,target=native -kernel "$2" \
        -device "loader,file=$3,addr=$4,force-raw=on" >"$scratch/console" 2>&1
    status=$?
    set -e
    [ "$status" != 124 ] || fail "$1: $3 did not end within 30 seconds"
    printf '%s (status %s)\n' "$(cat "$scratch/console")" "$status"
}
