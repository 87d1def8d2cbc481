# What the built package needs beyond what wixl 0.101 writes; scripts/windows package runs each
# line as one statement with msibuild, once the database has the code page 1251. wixl writes no database
# code page, so it would drop every Cyrillic text of the .wxs: the Russian texts are set here.
#
# The window's shortcut is named as the window's caption (a short name for machines that keep
# to 8.3 names, then the long one).
UPDATE `Shortcut` SET `Name` = 'IMPORT~1.LNK|Импорт данных в БД Varno Lesta', `Description` = 'Загрузка списка людей в базу Varno Lesta' WHERE `Shortcut` = 'WindowShortcut'
UPDATE `LaunchCondition` SET `Description` = 'Установлена более новая версия Lomaxit. Сначала удалите её.' WHERE `Condition` = 'NOT WIX_DOWNGRADE_DETECTED'
# A package of the same version built again (a new product code) replaces the installed one
# instead of being installed beside it: the upgrade's upper bound is made inclusive (Attributes
# 1 migrate features + 512 VersionMaxInclusive). The attributes are part of the table's key, so
# the row is written anew; @UPGRADE_CODE@ and @VERSION@ are the package's own.
DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'
INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('@UPGRADE_CODE@', '@VERSION@', 513, 'WIX_UPGRADE_DETECTED')
# The install folder on the system PATH (Environment.idt), written and taken away again.
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)
