# fish completion for kestrin. Installed as share/fish/vendor_completions.d/kestrin.fish.

# kestrin takes no file arguments of its own: only the directory options below complete paths.
complete -c kestrin -f
complete -c kestrin -l source -x -a '(__fish_complete_directories)' -d 'Worktree to copy from'
complete -c kestrin -l target -x -a '(__fish_complete_directories)' -d 'Worktree to copy into'
complete -c kestrin -l repo -x -a '(__fish_complete_directories)' -d 'Repository root, searched too'
complete -c kestrin -l location -x -a '(__fish_complete_directories)' -d 'Directory or file to search, relative to each root'
complete -c kestrin -l locations-json -x -d 'Locations as a JSON array of strings'
complete -c kestrin -l format -x -a 'text\t"Human-readable lines" json\t"One line of JSON" boolean\t"true or false"' -d 'Form of the summary'
complete -c kestrin -l quiet -d 'Print only a JSON or boolean summary'
complete -c kestrin -s h -l help -d 'Print help'
complete -c kestrin -s V -l version -d 'Print version'
