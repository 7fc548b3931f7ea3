// SPDX-License-Identifier: MIT
{ One exchange with the printer through the unit Kovra: configure, send a
  command, wait for OnReply on the main thread, fetch the reply, tear down.

    kovra_example [DEVICE [TEXT]]

  Without DEVICE, KOVRA.ini (and ports.ini) in the current directory are used
  as they are. With DEVICE, ports.ini (COMX = DEVICE, at most 19 characters,
  may be relative) and KOVRA.ini (COMX, 9600) are written first.

  Free Pascal: fpc -Mdelphi -Fu<directory of kovra.pas> kovra_example.pas
  (add -Fl<directory of libkovra.so.1> where it is not in the library path). }
program kovra_example;

{$IFDEF FPC}{$MODE delphi}{$ENDIF}
{$IFNDEF FPC}{$APPTYPE CONSOLE}{$ENDIF}

uses
{$IFDEF FPC}
  cthreads,  { first: OnReply runs on a thread that the library started }
{$ENDIF}
  Classes, SysUtils, Kovra;

const
  PortCOMX = 4;
  Speed9600 = 0;
  ReplyWaitMs = 10000;

type
  { What a GUI form would do: OnReply, on the library's thread, only queues;
    the main thread then fetches, as it may touch the controls. }
  TExchange = class
    Printer: TKovraInterface;
    Reply: TBytes;
    Announced: Boolean;
    procedure PrinterReply(Sender: TObject; Length: Integer);
    procedure ReplyOnMainThread;
  end;

procedure TExchange.PrinterReply(Sender: TObject; Length: Integer);
begin
  TThread.Queue(nil, ReplyOnMainThread);
end;

procedure TExchange.ReplyOnMainThread;
begin
  if not Announced then
    Reply := Printer.Fetch(0);
  Announced := True;
end;

procedure WriteSettings(const Device: string);
var
  Aliases: TStringList;
begin
  if Length(Device) > 19 then
    raise Exception.Create('device path longer than 19 characters: ' + Device);
  Aliases := TStringList.Create;
  try
    Aliases.Add(Device);
    Aliases.SaveToFile('ports.ini');
  finally
    Aliases.Free;
  end;
  KovraWriteConfig(PortCOMX, Speed9600);
end;

function Hex(const Bytes: TBytes): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to High(Bytes) do
  begin
    if I > 0 then
      Result := Result + ' ';
    Result := Result + IntToHex(Bytes[I], 2);
  end;
end;

var
  Exchange: TExchange;
  Command: string;
  Deadline: Int64;
begin
  WriteLn('libkovra ', KovraVersion);
  Command := 'STATUS';
  if ParamCount >= 2 then
    Command := ParamStr(2);
  Exchange := TExchange.Create;
  try
    try
      if ParamCount >= 1 then
        WriteSettings(ParamStr(1));
      { From KOVRA.ini; TKovraInterface.Create(DEVICE, 9600, ...) needs no files. }
      Exchange.Printer := TKovraInterface.Create(Exchange.PrinterReply);
      try
        Exchange.Printer.Send(Command);
        { A GUI's event loop does this: run what other threads queued. }
        Deadline := Int64(TThread.GetTickCount64) + ReplyWaitMs;
        while not Exchange.Announced and (Int64(TThread.GetTickCount64) < Deadline) do
          CheckSynchronize(100);
      finally
        Exchange.Printer.Free;
      end;
    except
      on E: EKovraError do
      begin
        WriteLn(ErrOutput, 'failed: ', E.Message);
        ExitCode := 1;
        Exit;
      end;
    end;
    if Length(Exchange.Reply) = 0 then
    begin
      WriteLn(ErrOutput, 'no reply within ', ReplyWaitMs div 1000, ' s');
      ExitCode := 1;
      Exit;
    end;
    WriteLn('reply (', Length(Exchange.Reply), ' bytes): ', Hex(Exchange.Reply));
  finally
    { Queued calls that did not run yet must not run on a freed object. }
    TThread.RemoveQueuedEvents(nil, Exchange.ReplyOnMainThread);
    Exchange.Free;
  end;
end.
