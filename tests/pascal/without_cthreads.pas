// SPDX-License-Identifier: MIT
{ A program without cthreads: the unit refuses the set-up with a clear
  reason instead of letting the library's thread run Pascal code without a
  thread manager. Ends with "N passed, N failed". }
program without_cthreads;

{$mode delphi}

uses
  SysUtils, Kovra;

var
  Code: Integer;
  Reason: string;
begin
  Code := 0;
  try
    TKovraInterface.Create('/nonexistent/kovra-tty', 9600).Free;
  except
    on E: EKovraError do
    begin
      Code := E.ErrorCode;
      Reason := E.Reason;
    end;
  end;
  if (Code = EKovraError.ENOTSUP) and (Pos('cthreads', Reason) > 0) then
    WriteLn('1 passed, 0 failed')
  else
  begin
    WriteLn('FAIL: errno ', Code, ', reason "', Reason, '"');
    WriteLn('0 passed, 1 failed');
    Halt(1);
  end;
end.
