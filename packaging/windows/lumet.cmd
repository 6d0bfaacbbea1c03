@echo off
rem Starts lumet with your settings. Edit the three lines that start with "set" below
rem (right-click this file, Edit), save, then double-click this file.
rem A line left as it is keeps what Windows already has (see setx in README.txt).
setlocal

rem 1. The numbered chat server names the operator gave you, with %%02d where the number
rem    goes. In this file every % is written twice, for example: chat%%02d.example.net
set "TEMPLATE="

rem 2. The full path of the subkey tables file you were given, for example:
rem    C:\Users\you\lumet\subkeys.txt
set "SUBKEYS="

rem 3. lumet's options, for example: -s chat01.example.net:6668 -l
set "OPTIONS="

rem !...! hands a value on as it is: its %02d is not read again as a % field.
setlocal enabledelayedexpansion
if defined TEMPLATE set "LUMET_HOST_TEMPLATE=!TEMPLATE!"
if defined SUBKEYS set "LUMET_SUBKEYS=!SUBKEYS!"
rem And off again, so that a ! in a folder's name or an option stays a !.
setlocal disabledelayedexpansion
rem lumet's log (-l) goes to this folder.
cd /d "%~dp0"
"%~dp0lumet.exe" %OPTIONS% %*
echo.
echo lumet has ended.
pause
