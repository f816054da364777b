# Peers for the shell scripts (the demo, the package test), all on 127.0.0.1:
# the simulated Zolmar service and a local slapd with a demo CA. Source this
# file; each start_* function records the peer's process id, and stop_peers
# (call it from the EXIT trap) stops them by that id.

# shellcheck source=slapd_conf.bash
source "$(dirname "${BASH_SOURCE[0]}")/slapd_conf.bash"

sim_pid=""
slapd_pid=""

udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tcp_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_sim <log file> <port> <signing secret>
# Confirms every push after half a second.
start_sim() {
  local peers_root
  peers_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  node "$peers_root/tools/zolmar_sim/server.js" --secret "$3" --host 127.0.0.1 --port "$2" \
    --auto-confirm-ms 500 >"$1" 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do grep -q '^port' "$1" && return 0; sleep 0.1; done
  echo "peers: the simulated service did not start (log: $1)" >&2
  return 1
}

# start_slapd <directory> <port>
# slapd with an mdb database under <directory>, a demo CA (<directory>/ca.crt)
# and a server certificate for 127.0.0.1 (StartTLS), the admin
# cn=admin,dc=example,dc=com / demo-admin-pass and one user, alice / alice-pass
# (uid=alice,ou=people,dc=example,dc=com, mail alice@example.com).
start_slapd() {
  local ldap="$1" port="$2"
  mkdir -p "$ldap/db"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zolmar Demo CA" \
    -keyout "$ldap/ca.key" -out "$ldap/ca.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$ldap/server.key" -out "$ldap/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$ldap/server.ext"
  openssl x509 -req -in "$ldap/server.csr" -CA "$ldap/ca.crt" -CAkey "$ldap/ca.key" \
    -CAcreateserial -days 2 -out "$ldap/server.crt" -extfile "$ldap/server.ext" 2>/dev/null

  write_slapd_conf "$ldap" demo-admin-pass 104857600 starttls
  cat >"$ldap/demo.ldif" <<'LDIF'
dn: dc=example,dc=com
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: uid=alice,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: alice
cn: Alice Demo
sn: Demo
mail: alice@example.com
userPassword: alice-pass
LDIF
  slapadd -q -f "$ldap/slapd.conf" -l "$ldap/demo.ldif"
  slapd -d 0 -h "ldap://127.0.0.1:$port/" -f "$ldap/slapd.conf" >"$ldap/slapd.log" 2>&1 &
  slapd_pid=$!
  for _ in $(seq 100); do
    ldapsearch -x -LLL -H "ldap://127.0.0.1:$port" -b "" -s base >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "peers: slapd did not start (log: $ldap/slapd.log)" >&2
  return 1
}

# radius_login <port> <user> <password> [expected answer, Access-Accept by default]
# Signed (Message-Authenticator): mode nocred drops unsigned requests.
# Shows the exchange; fails when the answer is not the expected one.
radius_login() {
  printf 'User-Name = "%s"\nUser-Password = "%s"\nMessage-Authenticator = 0x00\nResponse-Packet-Type = %s\n' \
    "$2" "$3" "${4:-Access-Accept}" | radclient -x -r 1 -t 10 "127.0.0.1:$1" auth testing123
}

stop_peers() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$slapd_pid" ]; then kill "$slapd_pid" 2>/dev/null || true; wait "$slapd_pid" 2>/dev/null || true; fi
  sim_pid=""
  slapd_pid=""
}
