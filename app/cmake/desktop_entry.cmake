# The desktop entry, its Exec the installed program by its full path, so that a launcher starts
# it whether or not its folder is on PATH. Used when configuring (for the build's copy) and again
# when installing, where the prefix given then is the one that counts.

# Writes `out` from the template `in`, with `program` as Exec (quoted where the entry's rules
# ask for it).
function(vc_write_desktop_entry in out program)
  set(exec "${program}")
  string(REGEX MATCH "[] \t\n\"'\\\\><~|&;$*?#()`[]" reserved "${exec}")
  if(reserved)
    foreach(c "\\" "\"" "`" "$")
      string(REPLACE "${c}" "\\${c}" exec "${exec}")
    endforeach()
    set(exec "\"${exec}\"")
  endif()
  # Then as the value of a string key: a backslash is written twice, a percent sign too.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(VC_EXEC "${exec}")
  configure_file(${in} ${out} @ONLY)
endfunction()
