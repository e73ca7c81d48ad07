# Bash completion for tarnel-cli: command words, the words some commands take (rpc's method
# names among them), and the client's options (--datadir=, --port=, --no-color, --json), which
# may stand anywhere on the line.

_tarnel_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="help version status newwallet unlock lock balance address send mine mempool
    block tx history peers export import dashboard stop unspent rawtx decode broadcast sign
    verify validate wait rpc"
  local methods="getstatus getblock getrecentblocks gettransaction getmempool walletcreate
    walletunlock walletlock getnewaddress listaddresses getbalance sendtoaddress history
    estimatefee walletexport walletimport generate minerstart minerstop getpeers stop
    getrawtransaction decoderawtransaction sendrawtransaction listunspent validateaddress
    signmessage verifymessage waitfornewblock"
  local options="--datadir= --port= --no-color --json"
  COMPREPLY=()

  # "--datadir=x" arrives as three words ("--datadir", "=", "x") since "=" breaks words.
  if [[ $cur == "=" && $prev == --datadir ]]; then
    COMPREPLY=($(compgen -d --))
    return
  fi
  if [[ $prev == "=" && ${COMP_WORDS[COMP_CWORD - 2]} == --datadir ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  fi
  if [[ $cur == "=" || $prev == "=" ]]; then
    return  # a port number: nothing to offer
  fi

  # The command word is the first word that is not one of the client's options; count the
  # command's own arguments typed so far.
  local command="" arguments=0 i=1
  while ((i < COMP_CWORD)); do
    local word=${COMP_WORDS[i]}
    if [[ $word == --datadir || $word == --port ]]; then
      [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i += 2))
    elif [[ $word == --no-color || $word == --json || $word == --datadir=* ||
      $word == --port=* ]]; then
      :
    elif [[ -z $command ]]; then
      command=$word
    else
      ((arguments++))
    fi
    ((i++))
  done

  if [[ $cur == -* ]]; then
    local extra=""
    case $command in
      unlock | wait) extra="--timeout" ;;
      send) ((arguments >= 2)) && extra="--feerate" ;;
      import) ((arguments >= 1)) && extra="--force" ;;
    esac
    COMPREPLY=($(compgen -W "$options $extra" -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi

  case $command in
    "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    address) ((arguments == 0)) && COMPREPLY=($(compgen -W "new" -- "$cur")) ;;
    mine) ((arguments == 0)) && COMPREPLY=($(compgen -W "start stop" -- "$cur")) ;;
    export | import) ((arguments == 0)) && COMPREPLY=($(compgen -f -- "$cur")) ;;
    rpc) ((arguments == 0)) && COMPREPLY=($(compgen -W "$methods" -- "$cur")) ;;
  esac
}

complete -F _tarnel_cli tarnel-cli
