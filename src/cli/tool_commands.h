// The builders' commands of tarnel-cli ("Tools" in the help): unspent, rawtx, decode, broadcast,
// sign, verify, validate, wait and rpc. Like the other commands they send one request and print the
// answer for a person (or, with --json, as JSON); the node does the work. Dispatch is in entry.cpp.
#pragma once

#include "cli/wallet_commands.h"

// Handlers: the arguments after the command word in, the exit status out (0 success, 1 the daemon
// failed or the answer is "no", 2 a usage error).
int TNCLIUnspent(const TNCLIArguments& arguments);
int TNCLIRawTx(const TNCLIArguments& arguments);
int TNCLIDecode(const TNCLIArguments& arguments);
int TNCLIBroadcast(const TNCLIArguments& arguments);
int TNCLISign(const TNCLIArguments& arguments);
// Exit status 1 when the signature does not verify, with or without --json.
int TNCLIVerify(const TNCLIArguments& arguments);
// Exit status 1 when the address is not valid, with or without --json.
int TNCLIValidate(const TNCLIArguments& arguments);
int TNCLIWait(const TNCLIArguments& arguments);
// Any method with any params object; prints the result as JSON whatever the --json setting.
int TNCLIRPC(const TNCLIArguments& arguments);
