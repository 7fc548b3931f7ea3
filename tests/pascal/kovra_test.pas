{ The Kovra unit against virtual_printer: a whole exchange, failures with
  their errno and reason, Close from another thread, OnReply's exceptions,
  the settings files.

    kovra_test VIRTUAL_PRINTER EXPECTED_VERSION

  Runs in a scratch directory of its own (it writes KOVRA.ini and ports.ini
  there) and ends with "N passed, N failed". }
program kovra_test;

{$mode objfpc}{$H+}

uses
  cthreads, Classes, SysUtils, Process, BaseUnix, Kovra;

var
  PrinterProgram: string;
  Passed, Failed: Integer;

{ ---- virtual_printer ------------------------------------------------------ }

type
  TPrinter = class
    Process: TProcess;
    Path: string;
    constructor Create(const Options: array of string);
    destructor Destroy; override;
  end;

constructor TPrinter.Create(const Options: array of string);
var
  I: Integer;
  C: Char;
  Deadline: QWord;
begin
  inherited Create;
  Process := TProcess.Create(nil);
  Process.Executable := PrinterProgram;
  for I := 0 to High(Options) do
    Process.Parameters.Add(Options[I]);
  Process.Options := [poUsePipes, poStderrToOutPut];
  Process.Execute;
  { Its first line is the slave's path. }
  Deadline := GetTickCount64 + 10000;
  Path := '';
  while GetTickCount64 < Deadline do
  begin
    if Process.Output.NumBytesAvailable = 0 then
    begin
      Sleep(5);
      Continue;
    end;
    Process.Output.Read(C, 1);
    if C = #10 then
      Exit;
    Path := Path + C;
  end;
  raise Exception.Create('virtual_printer printed no path: ' + Path);
end;

destructor TPrinter.Destroy;
begin
  if Process <> nil then
  begin
    FpKill(Process.ProcessID, SIGTERM);
    Process.WaitOnExit;
    Process.Free;
  end;
  inherited Destroy;
end;

{ ---- Checks --------------------------------------------------------------- }

procedure Check(Condition: Boolean; const What: string);
begin
  if not Condition then
    raise Exception.Create('check failed: ' + What);
end;

function Text(const Bytes: TBytes): string;
begin
  SetString(Result, PAnsiChar(Pointer(Bytes)), Length(Bytes));
end;

{ Records OnReply's lengths, so that a test can wait until every reply is in. }
type
  TAnnouncements = class
    Lock: TRTLCriticalSection;
    Lengths: array of Integer;
    FailFirst: Boolean;
    Calls: Integer;
    constructor Create;
    destructor Destroy; override;
    procedure Reply(Sender: TObject; Length: Integer);
    function WaitFor(Count: Integer): Integer;
  end;

  EBoom = class(Exception);

constructor TAnnouncements.Create;
begin
  inherited Create;
  InitCriticalSection(Lock);
end;

destructor TAnnouncements.Destroy;
begin
  DoneCriticalSection(Lock);
  inherited Destroy;
end;

procedure TAnnouncements.Reply(Sender: TObject; Length: Integer);
begin
  EnterCriticalSection(Lock);
  try
    Inc(Calls);
    if FailFirst and (Calls = 1) then
      raise EBoom.Create('from OnReply');
    SetLength(Lengths, System.Length(Lengths) + 1);
    Lengths[High(Lengths)] := Length;
  finally
    LeaveCriticalSection(Lock);
  end;
end;

function TAnnouncements.WaitFor(Count: Integer): Integer;
var
  Deadline: QWord;
begin
  Deadline := GetTickCount64 + 10000;
  repeat
    EnterCriticalSection(Lock);
    Result := Length(Lengths);
    LeaveCriticalSection(Lock);
    if (Result >= Count) or (GetTickCount64 > Deadline) then
      Exit;
    Sleep(2);
  until False;
end;

{ ---- Tests ---------------------------------------------------------------- }

procedure WholeExchange;
var
  Printer: TPrinter;
  Announced: TAnnouncements;
  Link: TKovraInterface;
  Sent: TBytes;
  Raised: Boolean;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Announced := TAnnouncements.Create;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600, @Announced.Reply);
    try
      Check(Link.IsOpen, 'open');
      Link.Send('FIRST');
      Sent := TBytes.Create(Ord('S'), 0, 2, 3, $1B, $FF);
      Link.Send(Sent);
      { Both are in before the first fetch: the lengths cut them. }
      Check(Announced.WaitFor(2) = 2, 'two replies announced');
      Check((Announced.Lengths[0] = 5) and (Announced.Lengths[1] = 6), 'announced lengths');
      Check(Text(Link.Fetch(5000)) = 'FIRST', 'first reply');
      Check(Text(Link.Fetch(5000)) = Text(Sent), 'second reply, whole');
      Check(Length(Link.Fetch(0)) = 0, 'nothing more');
      Link.Close;
      Check(not Link.IsOpen, 'closed');
      Link.Close;  { a second close does nothing }
      Raised := False;
      try
        Link.Send('X');
      except
        on E: EKovraError do
          Raised := E.ErrorCode = EKovraError.ENOTCONN;
      end;
      Check(Raised, 'send after close raises ENOTCONN');
    finally
      Link.Free;
    end;
    { The instance is free again. }
    Link := TKovraInterface.Create(Printer.Path, 115200);
    try
      Link.Send('AGAIN');
      Check(Text(Link.Fetch(5000)) = 'AGAIN', 'a new instance after the first');
    finally
      Link.Free;
    end;
  finally
    Announced.Free;
    Printer.Free;
  end;
end;

procedure NoReplyInTime;
var
  Printer: TPrinter;
  Link: TKovraInterface;
begin
  Printer := TPrinter.Create(['--reply', 'none']);
  try
    Link := TKovraInterface.Create(Printer.Path, 9600);
    try
      Link.Send('STATUS');
      Check(Length(Link.Fetch(300)) = 0, 'empty when no reply came');
    finally
      Link.Free;
    end;
  finally
    Printer.Free;
  end;
end;

type
  TFailure = (fMissingDevice, fNotATerminal, fUnsupportedSpeed, fSecondInterface,
    fPrinterRefuses, fPayloadTooLong, fPortSix);

const
  FailureNames: array[TFailure] of string = ('missing device', 'not a terminal',
    'unsupported speed', 'second interface', 'printer refuses', 'payload too long',
    'settings for port 6');
  FailureCodes: array[TFailure] of Integer = (EKovraError.ENOENT, EKovraError.ENOTTY,
    EKovraError.EINVAL, EKovraError.EALREADY, EKovraError.EPROTO, EKovraError.EMSGSIZE,
    EKovraError.EINVAL);

procedure Fail(Which: TFailure; const Path: string);
var
  Link, Second: TKovraInterface;
  Long: TBytes;
begin
  case Which of
    fMissingDevice: TKovraInterface.Create('/nonexistent/kovra-tty', 9600).Free;
    fNotATerminal: TKovraInterface.Create('/dev/null', 9600).Free;
    fUnsupportedSpeed: TKovraInterface.Create(Path, 4800).Free;
    fPortSix: KovraWriteConfig(6, 0);
  else
    Link := TKovraInterface.Create(Path, 9600);
    try
      case Which of
        fSecondInterface:
          begin
            Second := TKovraInterface.Create(Path, 9600);
            Second.Free;
          end;
        fPrinterRefuses: Link.Send('X');
        fPayloadTooLong:
          begin
            SetLength(Long, LINK_BUFFER_SIZE);
            FillChar(Long[0], LINK_BUFFER_SIZE, Ord('A'));
            Link.Send(Long);
          end;
      end;
    finally
      Link.Free;
    end;
  end;
end;

procedure FailuresRaiseErrorCodeAndReason;
var
  Which: TFailure;
  Printer: TPrinter;
  Code: Integer;
  Reason, Message: string;
begin
  for Which := Low(TFailure) to High(TFailure) do
  begin
    if Which = fPrinterRefuses then
      Printer := TPrinter.Create(['--answer', 'nak'])
    else
      Printer := TPrinter.Create([]);
    try
      Code := -1;
      try
        Fail(Which, Printer.Path);
      except
        on E: EKovraError do
        begin
          Code := E.ErrorCode;
          Reason := E.Reason;
          Message := E.Message;
        end;
      end;
      Check(Code = FailureCodes[Which], FailureNames[Which] + ': errno ' + IntToStr(Code));
      Check((Trim(Reason) <> '') and (Pos(Reason, Message) > 0),
        FailureNames[Which] + ': reason "' + Reason + '" in "' + Message + '"');
    finally
      Printer.Free;
    end;
  end;
end;

type
  TFetcher = class(TThread)
    Link: TKovraInterface;
    Code: Integer;
    Started: Boolean;
    procedure Execute; override;
  end;

procedure TFetcher.Execute;
begin
  Code := 0;
  Started := True;
  try
    Link.Fetch(60000);
  except
    on E: EKovraError do
      Code := E.ErrorCode;
  end;
end;

procedure CloseOnAnotherThreadEndsAWaitingFetch;
var
  Printer: TPrinter;
  Link: TKovraInterface;
  Fetcher: TFetcher;
  Start: QWord;
begin
  Printer := TPrinter.Create(['--reply', 'none']);
  try
    Link := TKovraInterface.Create(Printer.Path, 9600);
    try
      Fetcher := TFetcher.Create(True);
      try
        Fetcher.Link := Link;
        Fetcher.Start;
        while not Fetcher.Started do
          Sleep(1);
        Sleep(300);  { it waits in Fetch now }
        Start := GetTickCount64;
        Link.Close;
        while not Fetcher.Finished and (GetTickCount64 - Start < 10000) do
          Sleep(5);
        { Far short of the fetch's own 60 s. }
        Check(Fetcher.Finished, 'the waiting fetch ended');
        Fetcher.WaitFor;
        Check(Fetcher.Code = EKovraError.ECANCELED, 'ECANCELED, not ' + IntToStr(Fetcher.Code));
      finally
        Fetcher.Free;
      end;
    finally
      Link.Free;
    end;
  finally
    Printer.Free;
  end;
end;

procedure AnOnReplyExceptionComesOutOfTheNextCall;
var
  Printer: TPrinter;
  Announced: TAnnouncements;
  Link: TKovraInterface;
  Message: string;
begin
  { Each reply comes as two frames: OnReply raises for the first, and its
    call for the second shows that the first one has ended. }
  Printer := TPrinter.Create(['--reply', '4F4B', '--chaos', '1', '--chaos-rates', 'back_to_back=1']);
  Announced := TAnnouncements.Create;
  Announced.FailFirst := True;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600, @Announced.Reply);
    try
      Link.Send('ONE');
      Check(Announced.WaitFor(1) = 1, 'the second frame announced');
      Message := '';
      try
        Link.Fetch(5000);
      except
        on E: EBoom do
          Message := E.Message;
      end;
      Check(Message = 'from OnReply', 'the exception came out of Fetch');
      { Raised once only; both halves are still there, the thread still runs. }
      Check(Text(Link.Fetch(5000)) = 'O', 'first half');
      Check(Text(Link.Fetch(5000)) = 'K', 'second half');
      Link.Send('TWO');
      Check(Text(Link.Fetch(5000)) = 'O', 'the next reply''s first half');
      Check(Text(Link.Fetch(5000)) = 'K', 'the next reply''s second half');
    finally
      Link.Free;
    end;
  finally
    Announced.Free;
    Printer.Free;
  end;
end;

procedure AnInterfaceFromTheSettingsFiles;
var
  Printer: TPrinter;
  Link: TKovraInterface;
  Lines: TStringList;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Lines := TStringList.Create;
  try
    Lines.Text := Printer.Path;
    Lines.SaveToFile('ports.ini');
    KovraWriteConfig(4, 1);  { COMX, 19200 }
    Lines.LoadFromFile('KOVRA.ini');
    Check(Lines.Text = '[PORTA]'#10'[COMX]'#10#10'[VELOCIDADE]'#10'[19200]'#10, 'KOVRA.ini');
    Link := TKovraInterface.Create;
    try
      Link.Send('FROM FILES');
      Check(Text(Link.Fetch(5000)) = 'FROM FILES', 'exchange from the files');
    finally
      Link.Free;
    end;
  finally
    DeleteFile('ports.ini');
    DeleteFile('KOVRA.ini');
    Lines.Free;
    Printer.Free;
  end;
end;

procedure TheLibrarysObjects;
begin
  Check(KovraVersion = ParamStr(2), 'version ' + KovraVersion);
  Check((DevX <> nil) and (DevY <> nil) and (main_data <> nil) and (callbackRec <> nil) and
    (internalreadFlag <> nil) and (ackNakFlag <> nil), 'every object found');
  Check(main_data^ = nil, 'no instance open');
end;

procedure Run(const Name: string; Test: TProcedure);
begin
  try
    Test();
    Inc(Passed);
    WriteLn('PASS ', Name);
  except
    on E: Exception do
    begin
      Inc(Failed);
      WriteLn('FAIL ', Name, ': ', E.ClassName, ': ', E.Message);
    end;
  end;
end;

begin
  PrinterProgram := ParamStr(1);
  Run('whole exchange', @WholeExchange);
  Run('no reply in time', @NoReplyInTime);
  Run('failures raise EKovraError with errno and reason', @FailuresRaiseErrorCodeAndReason);
  Run('close on another thread ends a waiting fetch', @CloseOnAnotherThreadEndsAWaitingFetch);
  Run('an OnReply exception comes out of the next call', @AnOnReplyExceptionComesOutOfTheNextCall);
  Run('an interface from the settings files', @AnInterfaceFromTheSettingsFiles);
  Run('the library''s objects and version', @TheLibrarysObjects);
  WriteLn(Passed, ' passed, ', Failed, ' failed');
  if Failed > 0 then
    Halt(1);
end.
