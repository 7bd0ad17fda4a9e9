#!/usr/bin/env bash
# velmora-dev resolve and resolve --screen over settings that select a saved Ollama profile for
# translation, as the application would use them: the profile resolves through the application's
# registry, and the screen-text cloud consent the application stores is read, not assumed absent.
# Usage: resolve_saved_ollama.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
# shellcheck source=fake_service.sh
source "$(dirname "$0")/fake_service.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-resolve_saved_ollama}")-XXXXXX")"
fake_pid=""
cleanup() {
  end_fake TERM
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "$*" >&2; failed=1; }

serve_fake "$work/fake.out" --protocol ollama
profile="$(sed -n 's/^profile: //p' "$work/fake.out")"
[ -n "$profile" ] || { cat "$work/fake.out" >&2; echo "the fake did not start" >&2; exit 1; }

# The profile saved into the settings as the commit coordinator saves it.
config="$work/config/velmora"
mkdir -p "$config"
if ! "$dev" commit --profile "$profile" --config "$config" >"$work/commit.out" 2>&1; then
  cat "$work/commit.out" >&2
  echo "the profile could not be committed" >&2
  exit 1
fi

# Selected for translation, and (second run) the screen-text cloud consent given.
select_profile() {
  python3 - "$config/defaults.json" "$1" <<'PY'
import base64, json, sys
path, consent = sys.argv[1], sys.argv[2] == "consent"
with open(path) as f:
    defaults = json.load(f)
entry = defaults["modelProviderProfileDocument.v1"]
document = json.loads(base64.b64decode(entry["value"]))
document["stageSelections"]["translationProfileID"] = "velmora-dev-commit"
entry["value"] = base64.b64encode(json.dumps(document).encode()).decode()
if consent:
    defaults["screenCloudConsent.v1"] = {"type": "bool", "value": True}
with open(path, "w") as f:
    json.dump(defaults, f)
PY
}

select_profile none
XDG_CONFIG_HOME="$work/config" "$dev" resolve >"$work/resolve.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "resolve: exit $status"
grep -q "^translation .*velmora-dev-commit" "$work/resolve.out" || fail "resolve: not the saved Ollama profile"
XDG_CONFIG_HOME="$work/config" "$dev" resolve --screen >"$work/screen.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "resolve --screen: exit $status"
grep -q "^screen-text cloud consent: not given" "$work/screen.out" || fail "resolve --screen: consent not read as absent"
grep -q "^translation .*velmora-dev-commit" "$work/screen.out" || fail "resolve --screen: not the saved Ollama profile"

select_profile consent
XDG_CONFIG_HOME="$work/config" "$dev" resolve --screen >"$work/consent.out" 2>&1
grep -q "^screen-text cloud consent: given" "$work/consent.out" || fail "resolve --screen: the stored consent was not read"

if [ "$failed" -ne 0 ]; then
  for f in commit resolve screen consent; do echo "== $f" >&2; cat "$work/$f.out" >&2; done
fi
exit "$failed"
