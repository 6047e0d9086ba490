# Shared by the drills and tests across network hosts (tools/drill-cluster.sh,
# tests/e2e/partition_test.sh): certificates made with openssl for the drill,
# and, as root, a network of its own on this machine. Source it from bash
# after tools/pgdrill-lib.sh; it defines functions and variables only.
# shellcheck shell=bash  # sourced by bash scripts, it has no #! line of its own
#
#   cluster_make_certs DIR NAME=ADDRESS...
#       a CA (DIR/ca.pem), a certificate per host NAME whose subject
#       alternative name is its ADDRESS (DIR/NAME.pem, DIR/NAME.key), and one
#       for the controller, CN=dbbackupctl (DIR/dbbackupctl.pem and .key).
#       EC P-256 keys, mode 0600; valid for one day.
#   cluster_net_up COUNT
#       root only: a bridge and COUNT+1 network namespaces on it, the first
#       for the database server, the others for the hosts. Sets
#       cluster_controller_ip (the bridge's own address, where the controller
#       runs), cluster_db_ip, cluster_host_ip[1..COUNT], cluster_db_ns,
#       cluster_host_ns[1..COUNT] and cluster_net (CIDR). Nothing is routed
#       off the bridge: it has no uplink, and the namespaces know only their
#       own subnet and their loopback.
#   cluster_net_down
#       removes the namespaces and the bridge; safe to call twice. Call it
#       from the EXIT trap, after the processes in the namespaces ended.
#   cluster_in HOST_INDEX CMD...   (cluster_in db CMD...)
#       runs CMD in that namespace (as root), or as it is without one.
#   cluster_ns HOST_INDEX
#       prints that namespace's name, nothing without namespaces; for a
#       command started in the background, whose pid must be its own.

cluster_bridge=""
cluster_db_ns=""
cluster_host_ns=()
cluster_host_ip=()
cluster_controller_ip=""
cluster_db_ip=""
cluster_net=""
cluster_namespaces=false

cluster_make_certs() {
  local dir=$1; shift
  local entry name address san
  mkdir -p "$dir"
  (
    umask 077
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/ca.key" 2>/dev/null
    openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 1 -subj "/CN=dbbackup drill CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out "$dir/ca.pem" 2>/dev/null
    # issue NAME SAN EXTENDED_KEY_USAGE
    issue() {
      openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$1.key" 2>/dev/null
      openssl req -new -key "$dir/$1.key" -subj "/CN=$1" -out "$dir/$1.csr" 2>/dev/null
      printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n%s' \
        "$3" "${2:+subjectAltName=$2
}" >"$dir/$1.ext"
      openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 1 \
        -sha256 -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
      rm -f "$dir/$1.csr" "$dir/$1.ext"
    }
    for entry in "$@"; do
      name=${entry%%=*}
      address=${entry#*=}
      if [[ $address =~ ^[0-9.]+$ || $address == *:* ]]; then san="IP:$address"; else san="DNS:$address"; fi
      issue "$name" "$san,DNS:$name" serverAuth
    done
    issue dbbackupctl "" clientAuth
    chmod 0644 "$dir"/*.pem
  )
  # The CA key signs nothing more: a drill's CA can issue no later
  # certificate.
  rm -f "$dir/ca.key" "$dir/ca.srl"
}

# A /24 of 10.213.0.0/16 that no interface or route of this machine uses.
cluster_pick_net() {
  local third _
  for _ in $(seq 1 50); do
    third=$((RANDOM % 256))
    if ! ip -4 route show | grep -q "^10\.213\.$third\." && ! ip -4 addr show | grep -q "inet 10\.213\.$third\."; then
      echo "$third"
      return 0
    fi
  done
  echo "cluster: no free subnet in 10.213.0.0/16" >&2
  return 1
}

cluster_net_up() {
  local count=$1 third tag i ns veth
  third=$(cluster_pick_net)
  tag=$$
  # shellcheck disable=SC2034  # read by the scripts that source this file
  cluster_net="10.213.$third.0/24"
  cluster_controller_ip="10.213.$third.1"
  cluster_db_ip="10.213.$third.2"
  cluster_bridge="dbb$tag"
  cluster_bridge=${cluster_bridge:0:15}
  ip link add "$cluster_bridge" type bridge
  cluster_namespaces=true
  ip addr add "$cluster_controller_ip/24" dev "$cluster_bridge"
  ip link set "$cluster_bridge" up
  # attach NAMESPACE ADDRESS INDEX
  attach() {
    local ns=$1 address=$2 index=$3
    veth="dbv$tag-$index"
    veth=${veth:0:15}
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "$veth" type veth peer name eth0 netns "$ns"
    ip link set "$veth" master "$cluster_bridge" up
    ip -n "$ns" addr add "$address/24" dev eth0
    ip -n "$ns" link set eth0 up
  }
  cluster_db_ns="dbb-$tag-db"
  attach "$cluster_db_ns" "$cluster_db_ip" 0
  for i in $(seq 1 "$count"); do
    cluster_host_ns[i]="dbb-$tag-h$i"
    cluster_host_ip[i]="10.213.$third.$((10 + i))"
    attach "${cluster_host_ns[$i]}" "${cluster_host_ip[$i]}" "$i"
  done
}

cluster_net_down() {
  [ "$cluster_namespaces" = true ] || return 0
  local ns
  for ns in "$cluster_db_ns" "${cluster_host_ns[@]}"; do
    if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  ip link del "$cluster_bridge" 2>/dev/null || true
  cluster_namespaces=false
}

cluster_in() {
  local where=$1; shift
  if [ "$cluster_namespaces" != true ]; then
    "$@"
  elif [ "$where" = db ]; then
    ip netns exec "$cluster_db_ns" "$@"
  else
    ip netns exec "${cluster_host_ns[$where]}" "$@"
  fi
}

cluster_ns() {
  [ "$cluster_namespaces" = true ] || return 0
  if [ "$1" = db ]; then echo "$cluster_db_ns"; else echo "${cluster_host_ns[$1]}"; fi
}
