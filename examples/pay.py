#!/usr/bin/env python3
"""Pay from a key this script holds, with no wallet involved.

The script makes a P-256 key, gets coins to its address, builds and signs a payment itself (pure
Python: the curve arithmetic, RFC 6979 nonces and the transaction format are all below; hashlib
gives SHA-256), hands it to tarneld with sendrawtransaction, and waits with waitfornewblock until a
block holds it. Standard library only.

    examples/pay.py                          # the daemon of ~/.tarnel (or $TARNEL_DATADIR)
    examples/pay.py --datadir=/srv/tarnel --port=18465 --amount=2.5

Coins come from the node's wallet when it is unlocked and can pay (sendtoaddress); otherwise the
script points the node's mining address at its own key and mines ten blocks, which works while the
node has no unlocked wallet (an unlocked wallet takes the coinbase itself).
"""

import argparse
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.error
import urllib.request

# --- P-256 ---------------------------------------------------------------------------------------

P = 2**256 - 2**224 + 2**192 + 2**96 - 1
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def point_add(p, q):
    """Affine addition on y^2 = x^3 - 3x + b; None is the point at infinity."""
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % P == 0:
        return None
    if p == q:
        slope = (3 * p[0] * p[0] - 3) * pow(2 * p[1], -1, P) % P
    else:
        slope = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (slope * slope - p[0] - q[0]) % P
    return x, (slope * (p[0] - x) - p[1]) % P


def point_mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def public_key(secret):
    x, y = point_mul(secret)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def rfc6979_nonce(secret, digest):
    """The deterministic nonce of RFC 6979 (HMAC-SHA256) for a 32-byte digest."""
    key_bytes = secret.to_bytes(32, "big") + (int.from_bytes(digest, "big") % N).to_bytes(32, "big")
    k, v = b"\x00" * 32, b"\x01" * 32
    k = hmac.new(k, v + b"\x00" + key_bytes, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + key_bytes, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < N:
            return candidate
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def der_integer(value):
    body = value.to_bytes((value.bit_length() + 7) // 8 or 1, "big")
    if body[0] & 0x80:
        body = b"\x00" + body
    return b"\x02" + bytes([len(body)]) + body


def sign_digest(secret, digest):
    """ECDSA over the 32-byte digest as it is (it is not hashed again); DER (r, s)."""
    z = int.from_bytes(digest, "big")
    k = rfc6979_nonce(secret, digest)
    r = point_mul(k)[0] % N
    s = pow(k, -1, N) * (z + r * secret) % N
    body = der_integer(r) + der_integer(s)
    return b"\x30" + bytes([len(body)]) + body


# --- Hashes, addresses, transactions ------------------------------------------------------------

def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def pubkey_hash(pubkey):
    return hashlib.sha256(pubkey).digest()[:20]


BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def address_of(pkh):
    payload = bytes([25]) + pkh
    payload += sha256d(payload)[:4]
    number = int.from_bytes(payload, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = BASE58[digit] + text
    return "1" * (len(payload) - len(payload.lstrip(b"\x00"))) + text


def pkh_of(address):
    number = 0
    for char in address:
        number = number * 58 + BASE58.index(char)
    payload = number.to_bytes(25, "big")
    if payload[0] != 25 or sha256d(payload[:21])[:4] != payload[21:]:
        raise ValueError(f"{address} is not a Tarnel address")
    return payload[1:21]


def varint(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def outputs_bytes(outputs):
    data = varint(len(outputs))
    for pkh, amount in outputs:
        data += amount.to_bytes(8, "little") + varint(len(pkh)) + pkh
    return data


def signed_payment(secret, coin, outputs):
    """One input spending `coin` (txid in display hex, vout, amount), signed by `secret`."""
    pubkey = public_key(secret)
    spent_txid = bytes.fromhex(coin["txid"])[::-1]  # display order is reversed
    outpoint = spent_txid + coin["vout"].to_bytes(4, "little")
    version = (1).to_bytes(4, "little")
    # The signing form commits to the spent output's amount and public-key hash.
    signing = (version + varint(1) + outpoint + coin["amount"].to_bytes(8, "little") +
               varint(20) + pubkey_hash(pubkey) + outputs_bytes(outputs))
    signature = sign_digest(secret, sha256d(signing))
    wire = (version + varint(1) + outpoint + varint(len(pubkey)) + pubkey +
            varint(len(signature)) + signature + outputs_bytes(outputs))
    return wire, sha256d(wire)[::-1].hex()


# --- The daemon ---------------------------------------------------------------------------------

class RPCError(Exception):
    pass


class Daemon:
    def __init__(self, datadir, port):
        with open(os.path.join(datadir, "token")) as f:
            self.token = f.read().strip()
        self.url = f"http://127.0.0.1:{port}/"

    def call(self, method, **params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        request = urllib.request.Request(self.url, data=body.encode(), headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=3700) as response:
                reply = json.load(response)
        except urllib.error.HTTPError as e:
            raise RPCError(f"HTTP {e.code}: {e.read().decode(errors='replace')}") from None
        if "error" in reply:
            raise RPCError(reply["error"]["message"])
        return reply["result"]


def configured_port(datadir):
    port = 8465
    try:
        with open(os.path.join(datadir, "tarnel.conf")) as f:
            for line in f:
                line = line.strip(" \t\n")
                if line.startswith("rpcport=") and line[8:].isdigit():
                    port = int(line[8:])
    except OSError:
        pass
    return port


def spendable_coin(daemon, address, at_least):
    for coin in daemon.call("listunspent", address=address):
        if coin["spendable"] and coin["amount"] >= at_least:
            return coin
    return None


def fund(daemon, datadir, address, amount):
    """A spendable coin of at least `amount` at `address`: paid by the wallet, or mined."""
    try:
        daemon.call("sendtoaddress", address=address, amount=amount)
        daemon.call("generate", blocks=1)
    except RPCError as e:
        print(f"the wallet cannot pay ({e}); mining to our own address instead")
        # The node reads this file for every block it mines while no wallet is unlocked.
        temporary = os.path.join(datadir, "mining_address.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(address + "\n")
        os.replace(temporary, os.path.join(datadir, "mining_address"))
        daemon.call("generate", blocks=10)  # a coinbase needs 10 confirmations to be spent
    return spendable_coin(daemon, address, amount)


def wait_for_confirmation(daemon, txid):
    """Blocks until a block holds txid, mining meanwhile unless the node already does."""
    tip = daemon.call("getstatus")["besthash"]
    started_miner = not daemon.call("getstatus")["miner"]["running"]
    if started_miner:
        daemon.call("minerstart")
    try:
        while daemon.call("getrawtransaction", txid=txid)["confirmations"] == 0:
            # Passing the last tip we saw as `since` misses no block between two calls.
            tip = daemon.call("waitfornewblock", since=tip, timeout=60)["hash"]
    finally:
        if started_miner:
            daemon.call("minerstop")
    return daemon.call("getrawtransaction", txid=txid)


def main():
    default_dir = os.environ.get("TARNEL_DATADIR") or os.path.expanduser("~/.tarnel")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datadir", default=default_dir)
    parser.add_argument("--port", type=int)
    parser.add_argument("--amount", type=float, default=1.0, help="TNL to pay (default 1)")
    parser.add_argument("--to", help="address to pay (default: a second key of this script)")
    args = parser.parse_args()

    daemon = Daemon(args.datadir, args.port or configured_port(args.datadir))
    secret = int.from_bytes(os.urandom(32), "big") % (N - 1) + 1
    own_pkh = pubkey_hash(public_key(secret))
    own_address = address_of(own_pkh)
    other = int.from_bytes(os.urandom(32), "big") % (N - 1) + 1
    to_address = args.to or address_of(pubkey_hash(public_key(other)))
    amount = round(args.amount * 100_000_000)
    fee = 3000  # bits; about 10 per byte of a 296-byte payment
    print(f"our address: {own_address}")

    coin = fund(daemon, args.datadir, own_address, amount + fee)
    if coin is None:
        sys.exit("no spendable coin arrived: lock the node's wallet (tarnel-cli lock) and run again")
    print(f"funded: {coin['txid']}:{coin['vout']} holds {coin['amount']} bits")

    outputs = [(pkh_of(to_address), amount)]
    change = coin["amount"] - amount - fee
    if change > 0:
        outputs.append((own_pkh, change))
    wire, txid = signed_payment(secret, coin, outputs)
    decoded = daemon.call("decoderawtransaction", hex=wire.hex())
    assert decoded["txid"] == txid, "the node reads the transaction differently"
    sent = daemon.call("sendrawtransaction", hex=wire.hex())
    print(f"sent: {sent['txid']} ({sent['size']} bytes, fee {sent['fee']} bits) to {to_address}")

    started = time.monotonic()
    confirmed = wait_for_confirmation(daemon, txid)
    print(f"confirmed: block {confirmed['height']} after {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    try:
        main()
    except (OSError, RPCError) as e:
        sys.exit(f"pay.py: {e}")
