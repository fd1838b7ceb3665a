# bash completion for velmorin-vault: commands, their options, and the labels
# of the vault's secrets (read with `velmorin-vault list --json`, which shows
# no secret values).

_velmorin_vault_labels() {
  local config="$1"
  local -a args=(list --json)
  [[ -n $config ]] && args+=(--config "$config")
  # Labels are letters, digits, _ and -; the pretty JSON has one member a line.
  "${COMP_WORDS[0]}" "${args[@]}" 2>/dev/null |
    sed -n 's/^ *"label": "\([A-Za-z0-9_-]*\)",\{0,1\}$/\1/p' | sort -u
}

_velmorin_vault() {
  local cur prev command config="" i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  if (( COMP_CWORD == 1 )); then
    COMPREPLY=($(compgen -W "list reveal delete totp-qr totp prune check relocate public-key add init generate recipes approve uses --config --help" -- "$cur"))
    return
  fi
  command=${COMP_WORDS[1]}

  case $prev in
    --config)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --from)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --type)
      COMPREPLY=($(compgen -W "ed25519 x25519" -- "$cur"))
      return
      ;;
    --format)
      COMPREPLY=($(compgen -W "openssh base64 hex wireguard age" -- "$cur"))
      return
      ;;
    --version | --issuer | --account | --bytes | --uses | --days)
      return
      ;;
  esac

  for (( i = 2; i < COMP_CWORD; i++ )); do
    [[ ${COMP_WORDS[i]} == --config ]] && config=${COMP_WORDS[i+1]}
  done
  # A tilde typed before the path is the shell's to expand.
  [[ $config == "~"* ]] && config=$HOME${config#\~}

  local options
  case $command in
    list) options="--json --config" ;;
    reveal) options="--version --hex --base64 --base32 --openssh --wireguard --age --config" ;;
    delete) options="--version --config" ;;
    totp-qr) options="--version --issuer --account --light-terminal --config" ;;
    totp) options="--version --config" ;;
    prune) options="--config" ;;
    check) options="--online --config" ;;
    relocate) options="--from --config" ;;
    public-key) options="--version --type --format --config" ;;
    add) options="--hex --base64 --base32 --config" ;;
    init) options="--config" ;;
    generate) options="--bytes --config" ;;
    recipes) options="--config" ;;
    approve) options="--uses --days --config" ;;
    uses) options="--config" ;;
    *) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    reveal | delete | totp-qr | totp | public-key | add | generate | uses)
      # One label per command line: offer labels until one is given.
      local given=""
      for (( i = 2; i < COMP_CWORD; i++ )); do
        case ${COMP_WORDS[i]} in
          --config | --version | --issuer | --account | --from | --type | --format | --bytes | --uses | --days) (( i++ )) ;;
          -*) ;;
          *) given=1 ;;
        esac
      done
      if [[ -z $given ]]; then
        COMPREPLY=($(compgen -W "$(_velmorin_vault_labels "$config")" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      fi
      ;;
    *)
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      ;;
  esac
}

complete -F _velmorin_vault velmorin-vault
