"""The user session and the restart check shared by scripts/faulttest and scripts/powerloss.

A session is what a user does in a first sitting with tarneld: start it on a new data directory,
create a wallet, mine, take a new address, pay, mine again (past the 16 blocks after which the
UTXO snapshot is written), export the wallet, stop and start again (the chain, the snapshot and the
wallet are read back), unlock, take another address, import the export over the wallet, unlock it,
pay and mine once more, take a last address, and stop. Every answer the daemon gives is kept, and what it acknowledged (blocks, payments, keys,
the wallet itself) is what the restart check later demands.

The restart check starts tarneld without faults on what the session left and checks the promises:
it starts (or refuses with a message naming the problem), every acknowledged block is on the
active chain, every acknowledged payment that an acknowledged block followed is confirmed,
wallet.dat unlocks and holds every acknowledged key, and the next writes (a key, a block, an
export, the snapshot at stop) go through whatever temp files were left.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PASSPHRASE = "reliability session passphrase"
PAYMENT = 100_000_000  # 1 TNL
RPC_TIMEOUT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """One tarneld process on `data`, optionally with the fault library preloaded."""

    def __init__(self, bin_dir, data, env_extra=None, preload=None):
        self.bin_dir, self.data = bin_dir, data
        self.env_extra, self.preload = env_extra or {}, preload
        self.proc, self.port, self.err = None, None, ""
        # Outside the data's directory: what the daemon writes there is counted and recorded.
        fd, self.err_path = tempfile.mkstemp(prefix="tarnel-stderr.")
        os.close(fd)
        self.answers = 0  # HTTP responses received from this daemon, across restarts
        self.exits = []  # exit status of each process that ended (None: did not end when asked)

    def start(self, deadline=20):
        """True once getstatus answers; False when the process ended (self.err says why)."""
        for _ in range(3):  # a port taken between choosing and binding is chosen again
            self.port = free_port()
            env = dict(os.environ)
            env.pop("LD_PRELOAD", None)
            env.update(self.env_extra)
            if self.preload:
                env["LD_PRELOAD"] = self.preload
            with open(self.err_path, "w") as err:
                self.proc = subprocess.Popen(
                    [os.path.join(self.bin_dir, "tarneld"), f"--datadir={self.data}",
                     f"--port={self.port}"],
                    stdout=subprocess.DEVNULL, stderr=err, env=env)
            end = time.time() + deadline
            while time.time() < end:
                if self.proc.poll() is not None:
                    break
                if os.path.exists(os.path.join(self.data, "token")):
                    try:
                        if "result" in self.call("getstatus", timeout=2):
                            return True
                    except OSError:
                        pass
                time.sleep(0.02)
            if self.proc.poll() is None:
                self.kill()
                self.err = "no answer within %d s" % deadline
                return False
            self.err = self.stderr()
            if "cannot bind" not in self.err:
                self.exits.append(self.proc.returncode)
                return False
        return False

    def stderr(self):
        try:
            with open(self.err_path, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def token(self):
        with open(os.path.join(self.data, "token")) as f:
            return f.read().strip()

    def call(self, method, params=None, timeout=RPC_TIMEOUT):
        """The whole response object; raises OSError when no answer came."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                           "params": params or {}}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/", body,
                                         {"Authorization": f"Bearer {self.token()}"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            self.answers += 1
            return json.loads(answer.read())

    def wait(self, timeout=30):
        """The exit status (negative: the signal), or None when it still runs."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = None
        self.exits.append(status)
        return status

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def close(self):
        """Kills the process if it still runs and removes its standard error file."""
        self.kill()
        try:
            os.unlink(self.err_path)
        except OSError:
            pass


class Step:
    def __init__(self, name, method=None, answer=None, error=None, silent=False, answered=0):
        self.name, self.method, self.answer, self.error = name, method, answer, error
        self.silent = silent  # no answer at all
        self.answered = answered  # responses the daemon had sent when this one came
        self.fault_here = False  # the injected failure happened during this step

    @property
    def ok(self):
        return self.answer is not None

    def describe(self):
        if self.ok:
            return f"{self.name}: ok"
        return f"{self.name}: {'no answer' if self.silent else self.error}"


class Acknowledged:
    """What the daemon answered as done, so what must survive."""

    def __init__(self):
        self.wallet = False
        self.keys = []         # addresses handed out
        self.keys_at_export = None
        self.blocks = []       # block hashes
        self.pending = []      # payments answered, not yet followed by an answered generate
        self.payments = []     # payments that an answered generate followed (so they are mined)


def acknowledge(steps, answered=None):
    """What `steps` acknowledged; with `answered`, only the answers among the first that many."""
    ack = Acknowledged()
    for step in steps:
        if answered is not None and step.answered > answered:
            # The request in flight when the power went: an import may have replaced the wallet
            # already, so only the keys it and the old file share are sure to be there.
            if step.method == "walletimport" and ack.keys_at_export is not None:
                ack.keys = [k for k in ack.keys if k in ack.keys_at_export]
            break
        if step.method == "walletexport":
            # A failed export may still have left its file (a flush after the rename failed): an
            # import of it brings back the keys of this moment either way.
            ack.keys_at_export = list(ack.keys)
        if step.method == "walletimport" and not step.ok and ack.keys_at_export is not None:
            # Refused before or after the backup took the wallet's place: only the keys both
            # files hold are sure to be there.
            ack.keys = [k for k in ack.keys if k in ack.keys_at_export]
        if not step.ok:
            continue
        if step.method == "start":
            # The pool is not stored: a payment no answered block took is gone with a restart (and
            # its coins are the wallet's again), by design.
            ack.pending = []
        elif step.method == "walletcreate":
            ack.wallet = True
            ack.keys.append(step.answer["address"])
        elif step.method == "generate":
            ack.blocks += step.answer["blocks"]
            ack.payments += ack.pending
            ack.pending = []
        elif step.method == "getnewaddress":
            ack.keys.append(step.answer["address"])
        elif step.method == "sendtoaddress":
            ack.pending.append(step.answer["txid"])
        elif step.method == "walletimport" and ack.keys_at_export is not None:
            # The wallet is now the backup: the keys made after the export went with the old file.
            ack.keys = list(ack.keys_at_export)
    return ack


def run_session(daemon, work, on_step=None):
    """Runs the session against a started daemon; its steps and what was acknowledged.

    on_step(step) is called after each step (the fault-injection run reads its report there).
    The daemon is asked to stop at the end (the "stop" step).
    """
    steps = []
    backup = os.path.join(work, "backup.dat")

    def rpc(name, method, params=None):
        if daemon.proc.poll() is not None:
            step = Step(name, method, error="daemon gone", silent=True)
        else:
            try:
                reply = daemon.call(method, params)
                if "result" in reply:
                    step = Step(name, method, answer=reply["result"])
                else:
                    step = Step(name, method, error=reply.get("error", {}).get("message", "?"))
            except (OSError, ValueError) as e:
                step = Step(name, method, error=repr(e), silent=True)
        step.answered = daemon.answers
        steps.append(step)
        if on_step:
            on_step(step)
        return step

    def last_key():
        keys = acknowledge(steps).keys
        return keys[-1] if keys else None

    rpc("walletcreate", "walletcreate", {"passphrase": PASSPHRASE})
    rpc("generate 12", "generate", {"blocks": 12})
    rpc("getnewaddress 1", "getnewaddress")
    rpc("sendtoaddress 1", "sendtoaddress", {"address": last_key(), "amount": PAYMENT})
    rpc("generate 5", "generate", {"blocks": 5})
    rpc("walletexport", "walletexport", {"path": backup})
    # A second start: the chain, the snapshot and the wallet are read back from the disk.
    if rpc("stop 1", "stop").ok or daemon.proc.poll() is not None:
        if daemon.wait(30) is None:
            daemon.kill()
    else:
        daemon.kill()
    step = Step("start again", "start", answered=daemon.answers)
    if daemon.start():
        step.answer, step.answered = {}, daemon.answers
    else:
        step.error = daemon.err or "did not start"
    steps.append(step)
    if on_step:
        on_step(step)
    rpc("walletunlock 1", "walletunlock", {"passphrase": PASSPHRASE, "timeout": 600})
    rpc("getnewaddress 2", "getnewaddress")
    rpc("walletimport", "walletimport", {"path": backup, "force": True})
    rpc("walletunlock 2", "walletunlock", {"passphrase": PASSPHRASE, "timeout": 600})
    rpc("sendtoaddress 2", "sendtoaddress", {"address": last_key(), "amount": PAYMENT})
    rpc("generate 1", "generate", {"blocks": 1})
    rpc("getnewaddress 3", "getnewaddress")
    rpc("stop", "stop")
    return steps, acknowledge(steps)


def check_restart(bin_dir, data, ack, work):
    """Starts tarneld without faults on `data` and checks the promises against `ack`.

    Returns a dict: started (bool), refusal (stderr when it did not start), lost_blocks,
    lost_payments, lost_keys (lists), wallet_unlock (None or the error), next_writes (list of
    failed steps), torn_tail (bool), stop_status, problems (list of texts).
    """
    result = {"started": False, "refusal": "", "lost_blocks": [], "lost_payments": [],
              "lost_keys": [], "wallet_unlock": None, "next_writes": [], "torn_tail": False,
              "crashed": False, "stop_status": None, "problems": []}
    daemon = Daemon(bin_dir, data)
    if not daemon.start():
        result["refusal"] = daemon.err or "exit %s" % daemon.proc.returncode
        result["crashed"] = daemon.proc.returncode is not None and daemon.proc.returncode < 0
        if not daemon.err:
            result["problems"].append("the restart ended without a message")
        daemon.close()
        return result
    result["started"] = True
    try:
        for h in ack.blocks:
            reply = daemon.call("getblock", {"hash": h})
            block = reply.get("result")
            if not block:
                result["lost_blocks"].append(h)
                continue
            active = daemon.call("getblock", {"height": block["height"]}).get("result", {})
            if active.get("hash") != h:
                result["lost_blocks"].append(h)
        for txid in ack.payments:
            tx = daemon.call("gettransaction", {"txid": txid}).get("result")
            if not tx or tx.get("height", -1) < 1:
                result["lost_payments"].append(txid)
        if ack.wallet:
            reply = daemon.call("walletunlock", {"passphrase": PASSPHRASE, "timeout": 600})
            if "result" not in reply:
                result["wallet_unlock"] = reply.get("error", {}).get("message", "?")
                result["lost_keys"] = list(ack.keys)
            else:
                held = {k["address"] for k in daemon.call("listaddresses")["result"]}
                result["lost_keys"] = [k for k in ack.keys if k not in held]
        # The next writes of every kind must go through, whatever temp files were left.
        nexts = []
        if not ack.wallet:
            # No wallet was promised; whatever is there must take one (or be the one made).
            reply = daemon.call("walletcreate", {"passphrase": PASSPHRASE})
            if "result" not in reply:
                nexts.append(("walletunlock", {"passphrase": PASSPHRASE, "timeout": 600}))
        if not ack.wallet or result["wallet_unlock"] is None:
            nexts.append(("getnewaddress", {}))
            nexts.append(("walletexport", {"path": os.path.join(work, "backup.dat")}))
        nexts.append(("generate", {"blocks": 1}))
        for method, params in nexts:
            reply = daemon.call(method, params)
            if "result" not in reply:
                result["next_writes"].append(
                    f"{method}: {reply.get('error', {}).get('message', '?')}")
        log = read_log(data)
        result["torn_tail"] = "blocks.dat had a corrupt tail" in log
        daemon.call("stop")
        result["stop_status"] = daemon.wait(30)
        if result["stop_status"] is None:
            result["problems"].append("the restarted daemon did not stop")
        elif result["stop_status"] < 0:
            result["crashed"] = True
        elif result["stop_status"] != 0:
            result["problems"].append(f"the restarted daemon stopped with {result['stop_status']}")
    except (OSError, ValueError, KeyError, TypeError) as e:
        result["problems"].append(f"the restarted daemon stopped answering: {e!r}")
        result["crashed"] = daemon.proc.poll() is not None and daemon.proc.returncode < 0
    finally:
        daemon.close()
    return result


def read_log(data):
    try:
        with open(os.path.join(data, "tarneld.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
