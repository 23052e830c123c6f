# Sourced by the window tests' runners: makes the throwaway folder `$dir` and removes it on exit.
# A process of the session that outlives the test (a web process, the keyring) can still write
# into the home while it is removed: try again for a while, and keep the test's own status.
dir=$(mktemp -d)
cleanup() {
  status=$?
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$dir" 2>/dev/null && break
    sleep 0.5
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
