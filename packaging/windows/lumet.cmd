@echo off
rem Starts lumet with your settings. Edit the lines that start with "set" below
rem (right-click this file, Edit), save, then double-click this file.
rem These lines win over a value set with setx; to keep that one, put rem before the line.
setlocal

rem 1. The numbered chat server names the operator gave you, with %%02d where the number
rem    goes. In this file every % is written twice, for example:
rem    set "LUMET_HOST_TEMPLATE=chat%%02d.example.net"
rem    (left empty: a placeholder that reaches no server, and lumet says so)
set "LUMET_HOST_TEMPLATE="

rem 2. The full path of the subkey tables file you were given, for example:
rem    C:\Users\you\lumet\subkeys.txt   (left empty: the built-in tables, no real server)
set "LUMET_SUBKEYS="

rem 3. lumet's options, for example: -s chat01.example.net:6668 -l
rem    (--check first tests the server and the tables, says ok or FAILED, and ends)
set "OPTIONS="

rem 4. Only to share lumet with the other computers at home (-b 0 in the options): the
rem    addresses whose IRC clients may use it, for example: 192.168.1.0/24
set "LUMET_ALLOW="

rem 5. Only where the network lets nothing out but a proxy: the proxy every server
rem    connection goes through, for example the tunnel of "ssh -D 1080 host":
rem    set "LUMET_PROXY=socks5://127.0.0.1:1080"
rem    or an HTTP proxy with a login (every %% written twice here):
rem    set "LUMET_PROXY=http://user:password@proxy.example:3128"
set "LUMET_PROXY="

rem lumet's log (-l) goes to this folder.
cd /d "%~dp0"
"%~dp0lumet.exe" %OPTIONS% %*
echo.
echo lumet has ended.
pause
