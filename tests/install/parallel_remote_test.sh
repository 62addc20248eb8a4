#!/usr/bin/env bash
# The several-machines recipes of the README's scale-out section and ostrel-ocr(1), run through GNU parallel's --sshlogin with
# local_ssh.sh standing in for ssh: two "machines" that are this one with another home directory, on which the
# program is on PATH. With a shared folder (--wd .) and with --transferfile/--cleanup (rsync), every path gets
# exactly one line, read from the image (so the remote job found it), under the path given locally.
#   parallel_remote_test.sh PROGRAM SOURCE_DIR
source "$(dirname "$0")/lib.sh"
program=$(realpath "$1") source_dir=$(realpath "$2")

for tool in parallel rsync; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/remote-home" "$work/local"
ln -s "$(realpath "$program")" "$work/bin/ostrel-ocr"
export LOCAL_SSH_HOME="$work/remote-home" LOCAL_SSH_PATH="$work/bin"
ssh_stand_in="$install_tests_dir/local_ssh.sh"
cd "$work/local"
for folder in "set 1" "set'2"; do
  mkdir -p "scans/$folder"
  cp "$source_dir"/examples/*.{jpg,png,webp} "scans/$folder/"
done
find scans -type f -print0 | sort -z > scans.list

# expect_all_read LINES: one line per listed path, each a success with text.
expect_all_read() {
  check_lines --paths0 scans.list < "$1" > "$1.summary" || fail "$1: not one valid line per path"
  if awk -F '\t' '$2 != "" || $5 == 0' "$1.summary" | grep -q .; then
    fail "$1: images not read on the remote side: $(awk -F '\t' '$2 != "" || $5 == 0' "$1.summary")"
  fi
}

# A folder shared at the same path: --wd . runs each job in the same directory as here.
PATH="$work/bin:$PATH" run_program shared.jsonl parallel -0 -a scans.list -n 2 --group --will-cite \
  --ssh "$ssh_stand_in" -S 2/host1,2/host2,: --wd . --joblog shared.joblog ostrel-ocr
expect_all_read shared.jsonl
for host in host1 host2; do
  cut -f2 shared.joblog | grep -qx "$host" || fail "no job ran on $host: $(cat shared.joblog)"
done

# No shared folder: each job's images are copied to the remote home and removed there afterwards.
run_program transferred.jsonl parallel -0 -a scans.list -n 2 --group --will-cite \
  --ssh "$ssh_stand_in" -S 2/host1,2/host2 --transferfile {} --cleanup ostrel-ocr
expect_all_read transferred.jsonl
left=$(find "$LOCAL_SSH_HOME" -type f)
[ -z "$left" ] || fail "--cleanup left files in the remote home: $left"
echo "$(wc -l < transferred.jsonl) paths read on two stand-in machines, shared and transferred"
