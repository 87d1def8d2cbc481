; A profile for lomaxit-import and the window: which column of the text file holds what.
; Columns count from 0; a key left out means the file has no such column. Keys may be written
; in any case; the first occurrence of a key counts.
;
; This one reads a file whose lines look like
;   1027;Иванов Иван Иванович;Бухгалтерия;главный бухгалтер;100,00002
[Columns]
Id=0
FullName=1
Department=2
Position=3
Card=4

[Options]
; Added to the identifier read from the file (never negative).
UserIdOffset=1000
; The group the people go into: 1 or 2.
GroupId=1
