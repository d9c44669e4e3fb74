# Sourced by the record-list benchmarks: waits for the fixture server at $base, signs up a user,
# makes one note with 50 tags, and sets $token (the user's token) for the list requests.
# Arguments: how many tenths of a second to wait for the server.
record_list_fixture() {
  for _ in $(seq "${1:-100}"); do curl -sf "$base/api/health" >/dev/null && break; sleep 0.1; done
  json() { curl -sf -H 'Content-Type: application/json' "$@"; }
  json -d '{"email":"bench@example.com","password":"password123","passwordConfirm":"password123"}' \
    "$base/api/collections/users/records" >/dev/null
  local auth user note
  auth="$(json -d '{"identity":"bench@example.com","password":"password123"}' \
    "$base/api/collections/users/auth-with-password")"
  token="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])' <<<"$auth")"
  user="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["record"]["id"])' <<<"$auth")"
  note="$(json -H "Authorization: $token" -d "{\"owner\":\"$user\",\"title\":\"bench\"}" \
    "$base/api/collections/notes/records" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
  for i in $(seq 50); do
    json -H "Authorization: $token" -d "{\"note\":\"$note\",\"label\":\"tag $i\"}" \
      "$base/api/collections/tags/records" >/dev/null
  done
}
