@echo off
rem Starts lumet with your settings. Edit the three lines that start with "set" below
rem (right-click this file, Edit), save, then double-click this file.
rem These lines win over a value set with setx; to keep that one, put rem before the line.
setlocal

rem 1. The numbered chat server names the operator gave you, with %%02d where the number
rem    goes. In this file every % is written twice, for example: chat%%02d.example.net
set "LUMET_HOST_TEMPLATE=orvix%%02d.irc.example"

rem 2. The full path of the subkey tables file you were given, for example:
rem    C:\Users\you\lumet\subkeys.txt   (left empty: the built-in tables, no real server)
set "LUMET_SUBKEYS="

rem 3. lumet's options, for example: -s chat01.example.net:6668 -l
set "OPTIONS="

rem lumet's log (-l) goes to this folder.
cd /d "%~dp0"
"%~dp0lumet.exe" %OPTIONS% %*
echo.
echo lumet has ended.
pause
