#!/usr/bin/env bash
# The README's set-up on a pristine Debian 12: the commands of its set-up section (`scripts/build.sh examples`,
# `scripts/build.sh test`) as written, as root in a fresh minbase root made by debootstrap, in an empty
# environment. The root holds only a clean clone of HEAD, ../shared beside it, and the host's resolver, CA
# certificates, apt sources and settings and npm settings, so that apt and npm reach their registries as they do
# here. Fails when any command fails; unmounts on every way out.
# Needs root (debootstrap, mount, chroot).
#   scripts/pristine-check.sh [DIR]    DIR (build-pristine by default) keeps the base root, base.tar, between runs
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(realpath -m "${1:-$here/build-pristine}")
root="$work/root"
suite=bookworm
say() { echo "pristine-check: $*" >&2; }

[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, mount, chroot)"; exit 1; }
"$here/scripts/install-deps.sh" pristine
mkdir -p "$work"

# Unmounts whatever is mounted under DIR, the deepest first (debootstrap mounts inside its target too).
unmount_under() {
  local mount_point
  awk -v dir="$1/" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r mount_point; do
      umount "$mount_point" 2> /dev/null || umount --lazy "$mount_point"
    done
}
# A command in the root runs in a session of its own (setsid), so that a signal to this script stops all of it
# before the unmounting, and nothing else of the caller's process group.
session=
stop() {
  if [ -n "$session" ]; then kill -TERM -- "-$session" 2> /dev/null || true; wait "$session" || true; fi
  exit "$1"
}
trap 'unmount_under "$work"' EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
unmount_under "$work"  # what a killed run left behind

# The base root, made once from the host's own Debian mirror.
if [ ! -f "$work/base.tar" ]; then
  mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
           awk -v suite="$suite" '$1 == suite { print $2; exit }')
  [ -n "$mirror" ] || { say "no $suite mirror in the host's apt sources"; exit 1; }
  say "debootstrap --variant=minbase $suite from $mirror"
  rm -rf --one-file-system "$work/base"
  debootstrap --variant=minbase "$suite" "$work/base" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; say "debootstrap failed (log in $work/debootstrap.log)"; exit 1; }
  unmount_under "$work/base"
  tar -C "$work/base" -cf "$work/base.tar.part" .
  mv "$work/base.tar.part" "$work/base.tar"
  rm -rf --one-file-system "$work/base"
fi
rm -rf --one-file-system "$root"
mkdir "$root"
tar -C "$root" -xf "$work/base.tar"

# What reaches the network as on the host: the resolver, the CA certificates (the bundle, and the local ones that
# ca-certificates adds to it when installed there), the apt sources with their keys and the Acquire settings
# (proxy, validity), the npm settings, and proxy variables the host's environment holds.
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
if [ -d /usr/local/share/ca-certificates ]; then
  cp -rL /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
rm -f "$root/etc/apt/sources.list"
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$f" ]; then sources+=("$f"); fi
done
cp -L "${sources[@]}" "$root/etc/apt/sources.list.d/"
[ ! -f /etc/apt/sources.list ] || mv "$root/etc/apt/sources.list.d/sources.list" "$root/etc/apt/sources.list"
keys=$(sed -n 's/^Signed-By: *\(\/.*\)/\1/p; s/.*\[.*signed-by=\([^] ]*\).*/\1/p' "${sources[@]}")
for key in $keys /etc/apt/trusted.gpg /etc/apt/trusted.gpg.d/* /etc/apt/keyrings/* \
           /etc/apt/auth.conf /etc/apt/auth.conf.d/*; do
  [ ! -f "$key" ] || { mkdir -p "$root$(dirname "$key")"; cp -L "$key" "$root$key"; }
done
for conf in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  if [ -f "$conf" ] && grep -qi '^[[:space:]]*Acquire' "$conf"; then cp -L "$conf" "$root$conf"; fi
done
for npmrc in /etc/npmrc /usr/etc/npmrc; do
  [ ! -f "$npmrc" ] || { mkdir -p "$root$(dirname "$npmrc")"; cp -L "$npmrc" "$root$npmrc"; }
done
[ ! -f "$HOME/.npmrc" ] || cp -L "$HOME/.npmrc" "$root/root/.npmrc"
# npm_config_foo_bar=V is npm's foo-bar=V; the environment in the root is empty, so they go to its user settings.
env | sed -n 's/^npm_config_\([^=]*\)=\(.*\)/\1 \2/ip' | while read -r key value; do
  echo "$(tr '[:upper:]_' '[:lower:]-' <<< "$key")=$value" >> "$root/root/.npmrc"
done
http_proxy=${http_proxy:-${HTTP_PROXY:-}} https_proxy=${https_proxy:-${HTTPS_PROXY:-}}
if [ -n "$http_proxy$https_proxy" ]; then
  { [ -z "$http_proxy" ] || echo "Acquire::http::Proxy \"$http_proxy\";"
    [ -z "$https_proxy" ] || echo "Acquire::https::Proxy \"$https_proxy\";"; } > "$root/etc/apt/apt.conf.d/99host-proxy"
  { [ -z "$http_proxy" ] || echo "proxy=$http_proxy"
    [ -z "$https_proxy" ] || echo "https-proxy=$https_proxy"; } >> "$root/root/.npmrc"
fi

# The repository as committed (a clean clone, none of this tree's build folders) and ../shared beside it.
head=$(git -C "$here" rev-parse HEAD)
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no)" ]; then
  say "checks the commit $head; uncommitted changes are not in it"
fi
git clone --quiet --no-hardlinks --no-checkout "$here" "$root/root/ostrel-ocr"
git -C "$root/root/ostrel-ocr" checkout --quiet --detach "$head"
if [ -d "$here/../shared" ]; then
  cp -rL "$here/../shared" "$root/root/shared"
else
  say "no ../shared beside the repository; the root has none either"
fi

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"

# The README's set-up commands (the indented lines of its set-up section) as written, each in /root/ostrel-ocr,
# with nothing of this environment but PATH and HOME (no MAKEFLAGS, OMP_* or locale): nproc there counts the CPUs
# this process may run on, as on a fresh machine.
mapfile -t commands < <(awk '/^## / { setup = /^## Set-up/ } setup && /^    [^ ]/ { sub(/^    /, ""); print }' \
                          "$root/root/ostrel-ocr/README.md")
[ ${#commands[@]} -gt 0 ] || { say "no set-up commands found in the README"; exit 1; }
for command in "${commands[@]}"; do
  say "$command"
  start=$SECONDS status=0
  setsid env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    chroot "$root" /bin/sh -c "cd /root/ostrel-ocr && $command" &
  session=$!
  wait "$session" || status=$?
  session=
  say "$command: exit status $status after $((SECONDS - start)) s"
  [ "$status" -eq 0 ] || { say "FAILED: $command in the pristine root (kept in $root)"; exit 1; }
done
unmount_under "$work"
rm -rf --one-file-system "$root"
say "passed: the README's set-up commands in a pristine Debian $suite root, in $SECONDS s"
