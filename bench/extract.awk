# The obvious awk extractor, as a yardstick for unbundle: same line rules
# (preamble, "###" headers, "###EOF"), none of the byte rules, and no
# temporary-file-and-rename step.
/^###EOF/ { exit }
/^###/    { if (out != "") close(out); out = substr($0, 4); printf "" > out; next }
out != "" { print > out }
