# The slapd configuration the shell scripts' directories share (the demo's,
# the package test's and the benchmarks'). Source this file.

# write_slapd_conf <directory> <admin password> <map size in bytes> [starttls]
# Writes <directory>/slapd.conf: an mdb database under <directory>/db for
# dc=example,dc=com, the admin cn=admin,dc=example,dc=com with <admin
# password>, and users that may bind and read. With starttls, the server
# presents <directory>/server.crt (key server.key) signed by <directory>/ca.crt.
write_slapd_conf() {
  local dir="$1" admin_password="$2" map_size="$3" tls=""
  if [ "${4:-}" = starttls ]; then
    tls="TLSCACertificateFile $dir/ca.crt
TLSCertificateFile $dir/server.crt
TLSCertificateKeyFile $dir/server.key
"
  fi
  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $dir/slapd.pid
${tls}database mdb
maxsize $map_size
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
rootpw $admin_password
directory $dir/db
index objectClass,uid eq
access to attrs=userPassword by anonymous auth by self write by * none
access to * by users read by * none
CONF
}
