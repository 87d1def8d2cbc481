; Profile of demo/people.txt (made by bench/gen-people): which column holds which attribute.
; Columns count from 0; a key left out means the file has no such column.
[Columns]
Id=0
LastName=1
FirstName=2
MiddleName=3
FullName=4
Department=5
Position=6
BirthDay=7
Phone=8
MobilePhone=9
DocSer=10
DocNumber=11
DocPlace=12
Zip=13
City=14
Address=15
TAMark=16
Activate=17
Card=18
Acl=19

[Options]
UserIdOffset=0
GroupId=1
