#!/usr/bin/env bash
# Makes this machine run aarch64 binaries as if they were its own, for the emulated tests: registers
# Debian's qemu-aarch64 (package qemu-user-static) with the kernel's binfmt_misc, unless the given
# aarch64 binary already runs. The registration has the F flag: the kernel holds the emulator open,
# so it is found inside a chroot or another mount namespace too.
# Usage: aarch64-emulation.sh BINARY   (a static aarch64 program that accepts --version)
# Exits 0 once BINARY runs; otherwise prints one line saying why it cannot run here and exits 1.
set -euo pipefail
binary=$1
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-aarch64
conf=/usr/lib/binfmt.d/qemu-aarch64.conf

runs() { "$binary" --version >/dev/null 2>&1; }
cannot() {
    echo "$1"
    exit 1
}

# Registered with the F flag and working, or a native aarch64 machine.
if runs && { [[ ! -e $entry ]] || grep -qx 'flags: .*F.*' "$entry"; }; then
    exit 0
fi
[[ -f $conf ]] || cannot "qemu-user-static is not installed"
[[ $(id -u) -eq 0 ]] || cannot "not root, so qemu-aarch64 cannot be registered with binfmt_misc"
if [[ ! -e $binfmt/register ]]; then
    [[ -d $binfmt ]] || cannot "no $binfmt here (no /proc, as in a bare chroot, or a kernel without binfmt_misc)"
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || cannot "binfmt_misc cannot be mounted on $binfmt"
fi
[[ $(cat "$binfmt/status") == enabled ]] || cannot "binfmt_misc is disabled on this machine"
# An entry that is disabled, lacks the F flag or does not work is replaced by Debian's.
if [[ -e $entry ]]; then
    echo -1 >"$entry" 2>/dev/null || cannot "the registered qemu-aarch64 cannot be replaced"
fi
grep -v '^#' "$conf" | head -n 1 | tr -d '\n' >"$binfmt/register" 2>/dev/null ||
    cannot "binfmt_misc refuses to register qemu-aarch64"
echo "aarch64-emulation: registered qemu-aarch64 with binfmt_misc" >&2
runs || cannot "qemu-aarch64 is registered with binfmt_misc, yet $binary does not run"
