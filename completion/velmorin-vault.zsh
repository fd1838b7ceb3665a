#compdef velmorin-vault
# zsh completion for velmorin-vault: commands, their options, and the labels
# of the vault's secrets (read with `velmorin-vault list --json`, which shows
# no secret values). The same choices as the bash completion, word for word.

_velmorin_vault_labels() {
  local -a args=(list --json)
  [[ -n $1 ]] && args+=(--config "$1")
  # Labels are letters, digits, _ and -; the pretty JSON has one member a line.
  "${words[1]}" "${args[@]}" 2>/dev/null |
    sed -n 's/^ *"label": "\([A-Za-z0-9_-]*\)",\{0,1\}$/\1/p' | sort -u
}

_velmorin_vault() {
  local prev=${words[CURRENT-1]} command config="" given="" options i
  local first="list reveal delete totp-qr totp prune check relocate public-key add init generate recipes approve uses --config --help"

  if (( CURRENT == 2 )); then
    compadd -- ${=first}
    return
  fi
  command=${words[2]}

  case $prev in
    --config) _files; return ;;
    --from) _files -/; return ;;
    --type) compadd -- ed25519 x25519; return ;;
    --format) compadd -- openssh base64 hex wireguard age; return ;;
    --version | --issuer | --account | --bytes | --uses | --days) return 1 ;;
  esac

  for (( i = 3; i < CURRENT; i++ )); do
    [[ ${words[i]} == --config ]] && config=${words[i+1]}
  done
  # A tilde typed before the path is the shell's to expand.
  [[ $config == "~"* ]] && config=$HOME${config#\~}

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
    *) return 1 ;;
  esac

  if [[ $PREFIX == -* ]]; then
    compadd -- ${=options}
    return
  fi
  case $command in
    reveal | delete | totp-qr | totp | public-key | add | generate | uses)
      # One label per command line: offer labels until one is given.
      for (( i = 3; i < CURRENT; i++ )); do
        case ${words[i]} in
          --config | --version | --issuer | --account | --from | --type | --format | --bytes | --uses | --days) (( i++ )) ;;
          -*) ;;
          *) given=1 ;;
        esac
      done
      if [[ -z $given ]]; then
        compadd -- $(_velmorin_vault_labels "$config")
      else
        compadd -- ${=options}
      fi
      ;;
    *)
      compadd -- ${=options}
      ;;
  esac
}

_velmorin_vault "$@"
