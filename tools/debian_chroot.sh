#!/usr/bin/env bash
# A Debian unstable chroot carrying the CPython releases that pyenv on this
# machine does not have yet (unstable gets each new CPython months before a
# stable Debian does), and a way to run a command in it against this checkout.
# With CHROOT_ARCH, a chroot of another architecture instead (arm64 on an
# x86_64 machine), whose programs run under qemu's user-mode emulation.
#
#   tools/debian_chroot.sh build       build .chroots/unstable unless it is there and complete
#   tools/debian_chroot.sh run CMD...  run CMD in it (built first if need be), in /src/tickloom
#   tools/debian_chroot.sh remove      delete it
#
# Environment:
#   CHROOT_PYTHONS  the CPython versions to install (default "3.14 3.15"); a
#                   different list than the chroot was built with rebuilds it
#   CHROOT_SUITE    the Debian suite (default unstable)
#   CHROOT_ARCH     the Debian architecture (default the host's); a foreign
#                   one lives in .chroots/SUITE-ARCH, e.g. .chroots/bookworm-arm64
#   DEBIAN_MIRROR   the mirror to build from (default: the one the host's apt uses)
#   HOST_PYTHON     an interpreter with pip, to read the host's pip configuration
#
# Needs root (debootstrap, chroot and mount), unshare from util-linux and
# Debian's debootstrap and debian-archive-keyring packages (the Makefile's
# CHROOT_PACKAGES); a foreign architecture also needs qemu-user-static and
# binfmt-support (EMULATION_PACKAGES), and the kernel's binfmt_misc, which this
# script mounts and fills when they are missing (see ensure_emulation). Each
# build and each run gets mount and PID namespaces of
# its own, which end with it: a run that fails, is interrupted or is killed
# leaves nothing mounted on the host and no process behind (the kernel ends
# every process of a PID namespace with its first one, and that one with this
# script), and nothing else on the machine (a parallel sdist build walking the
# tree, say) ever sees the chroot's /proc or /dev. The traps unmount in good
# order all the same.
#
# Inside, the checkout is mounted read-only at /src/tickloom and the command
# runs with a clean environment: PATH, HOME=/root, LANG, TZ when set, the
# host's proxy settings, its PIP_* variables, and the host's CA bundle as
# PIP_CERT and SSL_CERT_FILE (a TLS-inspecting proxy's certificate is in the
# host's bundle only). The pip configuration files the host's pip reads are
# mounted at the same places, and so is every local directory or file they or
# the PIP_* variables name (find-links, file:// indexes, constraints), so pip
# in the chroot finds packages where the host's pip does.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
chroots="$root_dir/.chroots"
suite="${CHROOT_SUITE:-unstable}"
host_arch=$(dpkg --print-architecture)
arch="${CHROOT_ARCH:-$host_arch}"
name=$suite
[ "$arch" = "$host_arch" ] || name="$suite-$arch"
target="$chroots/$name"
pythons="${CHROOT_PYTHONS:-3.14 3.15}"
repo_inside=/src/tickloom
ca_inside=/etc/ssl/certs/host-ca-certificates.crt

packages() {
  local v
  for v in $pythons; do printf 'python%s python%s-venv ' "$v" "$v"; done
  # Old zone names (US/Eastern and the like) live in tzdata-legacy from
  # trixie on; bookworm's tzdata still carries them.
  case $suite in
    bookworm | bullseye) printf 'tzdata' ;;
    *) printf 'tzdata tzdata-legacy' ;;
  esac
  # pip inside uses the host's CA bundle (PIP_CERT below), so Debian's own is
  # a convenience; its set-up rehashes every certificate, a minute or more
  # under emulation, so a foreign architecture's chroot goes without it.
  [ "$arch" != "$host_arch" ] || printf ' ca-certificates'
  printf '\n'
}

die() {
  echo "debian_chroot.sh: $*" >&2
  exit 1
}

# The mirror the host's apt already reaches: the first Debian archive (not
# the security archive) in its sources, one-line or deb822 style.
host_mirror() {
  if [ -n "${DEBIAN_MIRROR:-}" ]; then
    echo "$DEBIAN_MIRROR"
    return
  fi
  local uri
  uri=$({
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; break } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '$1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }'
  } | grep -E '/debian/?$' | head -n 1 || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# The chroot is complete when its stamp names the same suite, architecture
# and packages.
stamp_text() {
  if [ "$arch" = "$host_arch" ]; then
    echo "$suite: $(packages)"
  else
    echo "$suite $arch: $(packages)"
  fi
}
is_ready() { [ -f "$target/.tickloom-chroot" ] && [ "$(cat "$target/.tickloom-chroot")" = "$(stamp_text)" ]; }

# Anything still mounted under a directory (in this mount namespace)?
mounted_under() { awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; }

remove_tree() {
  [ -e "$1" ] || return 0
  if mounted_under "$1"; then die "$1 still has something mounted in it; not removing it"; fi
  # --one-file-system: should a mount have slipped through anyway, stop there.
  rm -rf --one-file-system "$1"
}

# Mounts made by this process, unmounted in reverse order by the trap.
mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[$i]}" 2>/dev/null || umount -R -l "${mounts[$i]}" || true
  done
  mounts=()
}
on_exit() {
  local status=$?
  unmount_all
  exit "$status"
}

mount_system() {
  local dir=$1
  mount -t proc proc "$dir/proc"
  mounts+=("$dir/proc")
  # --rbind brings /dev/pts, /dev/shm (multiprocessing's semaphores) and
  # /dev/mqueue along; as a slave, unmounting it never reaches the host's.
  mount --rbind /dev "$dir/dev"
  mounts+=("$dir/dev")
  mount --make-rslave "$dir/dev"
}

# Mounts a host file or directory read-only at the same path inside (or at
# $2), once.
declare -A shared=()
share_ro() {
  local src=$1 dst="$target${2:-$1}"
  [ -z "${shared[$dst]:-}" ] || return 0
  shared[$dst]=1
  if [ -d "$src" ]; then
    mkdir -p "$dst"
  else
    mkdir -p "$(dirname "$dst")"
    [ -e "$dst" ] || touch "$dst"
  fi
  mount --bind "$src" "$dst"
  mounts+=("$dst")
  mount -o remount,bind,ro "$dst"
}

# The host's pip configuration: the files its pip reads, and the local paths
# that they and the PIP_* variables name.
pip_files=()
pip_paths=()
read_pip_config() {
  local py=${HOST_PYTHON:-python3} debug list value word
  debug=$("$py" -m pip config debug 2>/dev/null) || return 0
  list=$("$py" -m pip config list 2>/dev/null) || true
  while read -r value; do pip_files+=("$value"); done < <(
    echo "$debug" | sed -n -E 's/^ +(\/[^,]+), exists: True$/\1/p')
  while read -r value; do
    for word in $value; do
      word=${word#file://}
      [[ $word == /* && -e $word ]] || continue
      # A local package index (PEP 503) links its files relative to "simple/".
      [[ $(basename "$word") == simple ]] && word=$(dirname "$word")
      pip_paths+=("$word")
    done
  done < <(
    echo "$list" | sed -n -E "s/^[^=]*\.(index-url|extra-index-url|find-links|constraint|requirement)='(.*)'$/\2/p"
    env | sed -n -E 's/^PIP_(INDEX_URL|EXTRA_INDEX_URL|FIND_LINKS|CONSTRAINT|REQUIREMENT)=(.*)$/\2/p'
  )
}

# Runs this script with ARGS in mount and PID namespaces of its own. unshare
# holds SIGINT and SIGTERM back while it waits, so the signals that end this
# script kill unshare instead, and --kill-child then kills the namespaces'
# first process, and with it every process in them. unshare runs in the
# background so that the trap fires at once rather than after it returns.
in_namespaces() {
  unshare --mount --propagation private --pid --fork --kill-child=KILL \
    "$BASH" "${BASH_SOURCE[0]}" "$@" &
  local child=$!
  trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null || true; exit 130' INT TERM HUP
  local status=0
  wait "$child" || status=$?
  trap - INT TERM HUP
  return "$status"
}

# The qemu name of a Debian architecture.
qemu_name() {
  case $1 in
    arm64) echo aarch64 ;;
    amd64) echo x86_64 ;;
    *) echo "$1" ;;
  esac
}

# A foreign architecture's programs run only when the kernel hands them to
# qemu: binfmt_misc mounted, and qemu-user-static's entry for the architecture
# registered, enabled, and with the F flag (the kernel opens the emulator
# when it is registered, so it runs inside a chroot that has no copy of it).
# A container may come without the mount or the entries; both are made here,
# machine-wide, and left in place for the next run.
emulator_enabled() { head -n 1 "$1" 2>/dev/null | grep -qx enabled; }
ensure_emulation() {
  [ "$arch" != "$host_arch" ] || return 0
  local qemu binfmt=/proc/sys/fs/binfmt_misc entry
  qemu=$(qemu_name "$arch")
  entry="$binfmt/qemu-$qemu"
  [ -e "/usr/libexec/qemu-binfmt/$qemu-binfmt-P" ] || [ -e "/usr/bin/qemu-$qemu-static" ] ||
    die "qemu-$qemu-static is missing: install Debian's qemu-user-static and binfmt-support (make emulation-deps)"
  if [ ! -e "$binfmt/register" ]; then
    echo "mounting binfmt_misc at $binfmt"
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      die "cannot mount binfmt_misc at $binfmt, so $arch programs cannot run here: that takes root with the privilege to mount (a container must be granted it), or the host mounts binfmt_misc and registers qemu-user-static's emulators itself"
  fi
  if ! emulator_enabled "$entry"; then
    command -v update-binfmts >/dev/null || die "update-binfmts is missing: install Debian's binfmt-support (make emulation-deps)"
    echo "registering qemu-$qemu with binfmt_misc"
    # Importing the package's format registers it too, unless binfmt-support
    # already knows it (imported while binfmt_misc was not mounted, say).
    [ -e "$entry" ] || update-binfmts --import "qemu-$qemu" || true
    emulator_enabled "$entry" || update-binfmts --enable "qemu-$qemu" || true
  fi
  emulator_enabled "$entry" ||
    die "qemu-$qemu is not registered with binfmt_misc ($entry); try: update-binfmts --enable qemu-$qemu"
  grep -q '^flags: .*F' "$entry" ||
    die "qemu-$qemu is registered without the F flag, so it cannot run inside a chroot; re-register it from /usr/share/binfmts/qemu-$qemu (update-binfmts --disable then --enable qemu-$qemu)"
}

do_build() {
  ensure_emulation
  is_ready && return 0
  [ "$(id -u)" = 0 ] || die "building the chroot needs root"
  command -v debootstrap >/dev/null || die "debootstrap is missing (make chroot-deps)"
  mkdir -p "$chroots"
  exec 9>"$chroots/$name.lock"
  flock 9
  if is_ready; then
    exec 9>&-
    return 0
  fi
  local start=$SECONDS mirror
  mirror=$(host_mirror)
  echo "building the Debian $suite $arch chroot from $mirror: $(packages)"
  remove_tree "$target.new"
  in_namespaces _build "$mirror" \
    >"$chroots/$name-build.log" 2>&1 || {
    tail -n 40 "$chroots/$name-build.log"
    die "building the chroot failed; the whole log is $chroots/$name-build.log"
  }
  remove_tree "$target"
  mv "$target.new" "$target"
  exec 9>&-
  echo "Debian $suite $arch chroot built in $((SECONDS - start)) s: $target"
}

# In a private mount namespace: debootstrap, then the interpreters through apt.
in_namespace_build() {
  local mirror=$1 new="$target.new"
  trap on_exit EXIT
  trap 'exit 130' INT TERM
  # A foreign architecture's second stage runs in the new tree under qemu.
  debootstrap --variant=minbase --arch="$arch" "$suite" "$new" "$mirror"
  mount_system "$new"
  cp /etc/resolv.conf "$new/etc/resolv.conf"
  # The mirror's Release file may be past its Valid-Until date (a
  # snapshot, or a mirror that lags); debootstrap does not check it, apt does.
  local apt=(apt-get -o Acquire::Check-Valid-Until=false -y -q)
  chroot "$new" "${apt[@]}" update
  # shellcheck disable=SC2046  # the package names are words
  chroot "$new" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends $(packages)
  chroot "$new" apt-get clean
  local v
  for v in $pythons; do chroot "$new" "python$v" -c 'import sys, venv; print(sys.version)'; done
  unmount_all
  stamp_text >"$new/.tickloom-chroot"
}

do_run() {
  [ $# -gt 0 ] || die "run needs a command"
  do_build
  in_namespaces _run "$@"
}

in_namespace_run() {
  trap on_exit EXIT
  trap 'exit 130' INT TERM
  mount_system "$target"
  share_ro "$root_dir" "$repo_inside"
  share_ro /etc/resolv.conf
  share_ro "$(readlink -f "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}")" "$ca_inside"
  read_pip_config
  local path user_conf
  for path in "${pip_files[@]}"; do
    # The invoking user's own file is root's inside, whoever that user is.
    user_conf=$path
    [[ $path == "$HOME"/* ]] && user_conf=/root${path#"$HOME"}
    share_ro "$path" "$user_conf"
  done
  for path in "${pip_paths[@]}"; do share_ro "$path"; done
  local vars=(PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8
    PIP_CERT="$ca_inside" SSL_CERT_FILE="$ca_inside" PYTHONDONTWRITEBYTECODE=1)
  local name
  for name in TZ http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!name:-}" ] && vars+=("$name=${!name}")
  done
  while IFS='=' read -r name _; do
    [[ $name == PIP_* && $name != PIP_CERT ]] && vars+=("$name=${!name}")
  done < <(env)
  chroot "$target" /usr/bin/env -i -C "$repo_inside" "${vars[@]}" "$@"
}

case "${1:-}" in
  build) do_build ;;
  run)
    shift
    do_run "$@"
    ;;
  remove)
    remove_tree "$target.new"
    remove_tree "$target"
    rm -f "$chroots/$name.lock" "$chroots/$name-build.log"
    rmdir "$chroots" 2>/dev/null || true
    ;;
  _build) in_namespace_build "$2" ;;
  _run)
    shift
    in_namespace_run "$@"
    ;;
  *) die "usage: $0 build | run CMD... | remove" ;;
esac
