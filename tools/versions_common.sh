# Sourced by tools/check_versions.sh and tools/wheels.sh, from the clone's root: the cache folder
# and its lock, the versions asked for (TARNWELL_VERSIONS), the host interpreters, and the Debian
# unstable chroot that provides 3.14 and 3.15, which only root can make and enter.
ROOT=$PWD
CACHE=${TARNWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell}
CHROOT=$CACHE/sid-chroot
MIRROR=${TARNWELL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
CHROOT_PACKAGES="g++ cmake make ca-certificates python3.14-dev python3.14-venv python3.15-dev python3.15-venv"
WANTED=" ${TARNWELL_VERSIONS:-10 11 12 13 14 15} "
wanted() { [[ $WANTED == *" $1 "* ]]; }

mkdir -p "$CACHE"
# One run at a time: runs from other clones share the venvs and the chroot's mounts.
exec 9>"$CACHE/.lock"
flock 9

# Inside the chroot the clone is bound at a path of its own, so the cmake caches stay valid.
INNER=/src/tarnwell
MOUNTS=()
unmount_all() {
    local i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount "${MOUNTS[i]}" 2>/dev/null || umount -l "${MOUNTS[i]}" || true
    done
    MOUNTS=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP

mount_into_chroot() {  # SOURCE TARGET [mount options...]
    local source=$1 target=$CHROOT$2
    shift 2
    if [ -d "$source" ]; then mkdir -p "$target"; elif [ -f "$source" ]; then touch "$target"; fi
    # Left behind by a run that was killed outright (under the lock, no other run uses it).
    while grep -qs " $target " /proc/self/mounts; do umount "$target" || umount -l "$target"; done
    mount "$@" "$source" "$target"
    MOUNTS+=("$target")
}

ensure_chroot() {
    local stamp=$CHROOT/.tarnwell-packages
    if [ ! -x "$CHROOT/usr/bin/apt-get" ]; then
        if ! command -v debootstrap > /dev/null; then
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap > /dev/null
        fi
        echo "creating the Debian unstable chroot in $CHROOT"
        rm -rf "$CHROOT.partial"
        debootstrap --variant=minbase sid "$CHROOT.partial" "$MIRROR" > "$CACHE/debootstrap.log" 2>&1 \
            || { tail -20 "$CACHE/debootstrap.log" >&2; return 1; }
        # A mirror snapshot's Release file may be past its Valid-Until date.
        echo 'Acquire::Check-Valid-Until "false";' > "$CHROOT.partial/etc/apt/apt.conf.d/99tarnwell"
        rm -rf "$CHROOT" && mv "$CHROOT.partial" "$CHROOT"
    fi
    if [ "$(cat "$stamp" 2>/dev/null)" != "$CHROOT_PACKAGES" ]; then
        cp /etc/resolv.conf "$CHROOT/etc/resolv.conf"
        chroot "$CHROOT" apt-get update -qq
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive chroot "$CHROOT" apt-get install -y -qq --no-install-recommends \
            $CHROOT_PACKAGES > "$CACHE/chroot-packages.log" 2>&1 \
            || { tail -20 "$CACHE/chroot-packages.log" >&2; return 1; }
        echo "$CHROOT_PACKAGES" > "$stamp"
    fi
}

host_python() {  # MINOR: a working host interpreter of 3.MINOR, or nothing
    local candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$1".*/bin/python3 "$(command -v "python3.$1" || true)"; do
        # A pyenv shim for a version that is not selected exists but does not run.
        if [ -x "$candidate" ] && "$candidate" -c "import sys; assert sys.version_info[:2] == (3, $1)" 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

is_root() { [ "$(id -u)" -eq 0 ]; }

open_chroot() {  # created or brought up to date, with what the runs inside need mounted
    ensure_chroot
    cp /etc/resolv.conf "$CHROOT/etc/resolv.conf"
    mount_into_chroot proc /proc -t proc
    mount_into_chroot /dev /dev --bind
    # A plain bind of /dev leaves out its own mounts: the terminal tests need pseudo-terminals, and
    # Ray its shared memory.
    mount_into_chroot /dev/pts /dev/pts --bind
    mount_into_chroot /dev/shm /dev/shm --bind
    mount_into_chroot "$ROOT" "$INNER" --bind
    # pip inside reaches PyPI through whatever TLS proxy the host trusts.
    mount_into_chroot /etc/ssl/certs/ca-certificates.crt /etc/ssl/certs/ca-certificates.crt --bind -o ro
}

in_chroot() {  # COMMAND...: run in the opened chroot, with a clean environment
    chroot "$CHROOT" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
