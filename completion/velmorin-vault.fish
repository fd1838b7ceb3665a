# fish completion for velmorin-vault: commands, their options, and the labels
# of the vault's secrets (read with `velmorin-vault list --json`, which shows
# no secret values). The same choices as the bash completion, word for word.

function __velmorin_vault_labels
    set -l args list --json
    test -n "$argv[2]"; and set -a args --config $argv[2]
    # Labels are letters, digits, _ and -; the pretty JSON has one member a line.
    command $argv[1] $args 2>/dev/null |
        string replace -rf '^ *"label": "([A-Za-z0-9_-]*)",?$' '$1' | sort -u
end

function __velmorin_vault_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l first list reveal delete totp-qr totp prune check relocate public-key add init generate recipes approve uses --config --help

    if test (count $words) -eq 1
        printf '%s\n' $first
        return
    end
    set -l command $words[2]

    switch $words[-1]
        case --config
            __fish_complete_path $cur
            return
        case --from
            __fish_complete_directories $cur ''
            return
        case --type
            printf '%s\n' ed25519 x25519
            return
        case --format
            printf '%s\n' openssh base64 hex wireguard age
            return
        case --version --issuer --account --bytes --uses --days
            return
    end

    set -l config ''
    for i in (seq 3 (count $words))
        test "$words[$i]" = --config; and set config $words[(math $i + 1)]
    end
    # A tilde typed before the path is the shell's to expand.
    string match -q '~*' -- $config; and set config $HOME(string sub -s 2 -- $config)

    set -l options
    switch $command
        case list; set options --json --config
        case reveal; set options --version --hex --base64 --base32 --openssh --wireguard --age --config
        case delete; set options --version --config
        case totp-qr; set options --version --issuer --account --light-terminal --config
        case totp; set options --version --config
        case prune; set options --config
        case check; set options --online --config
        case relocate; set options --from --config
        case public-key; set options --version --type --format --config
        case add; set options --hex --base64 --base32 --config
        case init; set options --config
        case generate; set options --bytes --config
        case recipes; set options --config
        case approve; set options --uses --days --config
        case uses; set options --config
        case '*'; return
    end

    if string match -q -- '-*' $cur
        printf '%s\n' $options
        return
    end
    switch $command
        case reveal delete totp-qr totp public-key add generate uses
            # One label per command line: offer labels until one is given.
            set -l given
            set -l skip
            for word in $words[3..-1]
                if test -n "$skip"
                    set skip
                else if contains -- $word --config --version --issuer --account --from --type --format --bytes --uses --days
                    set skip 1
                else if not string match -q -- '-*' $word
                    set given 1
                end
            end
            if test -z "$given"
                __velmorin_vault_labels $words[1] $config
            else
                printf '%s\n' $options
            end
        case '*'
            printf '%s\n' $options
    end
end

complete -c velmorin-vault -f -a '(__velmorin_vault_complete)'
