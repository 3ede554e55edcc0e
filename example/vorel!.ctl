; The Vorel! control file of the example board (only ALIAS lines matter to TALOX)
Address        2:5020/9999.0
SysOp          Board Operator
Port           /dev/ttyS0
Speed          57600
Inbound        c:\vorel\in
FreqLimit      5
;
; Magic names for file requests
Alias ALLFILES  c:\files\docs\ALLFILES.ZIP
Alias FILES     c:\files\docs\ALLFILES.ZIP
Alias NEWFILES  c:\files\docs\NEWFILES.TXT
Alias DOOM      c:\files\games\DOOMDEMO.ZIP
Alias PKZIP     c:\files\utils\PKZ204G.EXE
