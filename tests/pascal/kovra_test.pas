// SPDX-License-Identifier: MIT
{ The Kovra unit against virtual_printer, on FPCUnit: marshalling, failures
  with their errno and reason, and the behaviour every language shares
  (docs/languages.md): a reply per fetch, close from another thread and from
  inside OnReply, hang-up, close during a send, a stale object, two printers,
  and exit while OnReply waits for a lock the ending thread holds.

  Environment: KOVRA_TEST_VIRTUAL_PRINTER, KOVRA_TEST_VERSION. Runs in a
  scratch directory of its own (it writes KOVRA.ini and ports.ini there). }
program kovra_test;

{$mode objfpc}{$H+}

uses
  cthreads, Classes, SysUtils, Process, BaseUnix, Syscall, SyncObjs, fpcunit, testregistry, Kovra;

{ ---- virtual_printer ------------------------------------------------------ }

type
  TPrinter = class
    Process: TProcess;
    Path: string;
    constructor Create(const Options: array of string);
    destructor Destroy; override;
    procedure Stop;
  end;

constructor TPrinter.Create(const Options: array of string);
var
  I: Integer;
  C: Char;
  Deadline: QWord;
begin
  inherited Create;
  Process := TProcess.Create(nil);
  Process.Executable := GetEnvironmentVariable('KOVRA_TEST_VIRTUAL_PRINTER');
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

procedure TPrinter.Stop;
begin
  if Process = nil then
    Exit;
  FpKill(Process.ProcessID, SIGTERM);
  Process.WaitOnExit;
  FreeAndNil(Process);
end;

destructor TPrinter.Destroy;
begin
  Stop;
  inherited Destroy;
end;

function Text(const Bytes: TBytes): string;
begin
  SetString(Result, PAnsiChar(Pointer(Bytes)), Length(Bytes));
end;

{ Records OnReply's lengths, so that a test can wait until every reply is in. }
type
  EBoom = class(Exception);

  TAnnouncements = class
    Lock: TCriticalSection;
    Changed: TEvent;
    Lengths: array of Integer;
    FailFirst: Boolean;
    CloseInside: TKovraInterface;
    Calls: Integer;
    constructor Create;
    destructor Destroy; override;
    procedure Reply(Sender: TObject; Length: Integer);
    function WaitFor(Count: Integer): Integer;
  end;

constructor TAnnouncements.Create;
begin
  inherited Create;
  Lock := TCriticalSection.Create;
  Changed := TEvent.Create(nil, True, False, '');
end;

destructor TAnnouncements.Destroy;
begin
  Changed.Free;
  Lock.Free;
  inherited Destroy;
end;

procedure TAnnouncements.Reply(Sender: TObject; Length: Integer);
begin
  if CloseInside <> nil then
    CloseInside.Close;
  Lock.Enter;
  try
    Inc(Calls);
    if FailFirst and (Calls = 1) then
      raise EBoom.Create('from OnReply');
    SetLength(Lengths, System.Length(Lengths) + 1);
    Lengths[High(Lengths)] := Length;
    Changed.SetEvent;
  finally
    Lock.Leave;
  end;
end;

function TAnnouncements.WaitFor(Count: Integer): Integer;
var
  Deadline: QWord;
begin
  Deadline := GetTickCount64 + 10000;
  repeat
    Lock.Enter;
    Result := Length(Lengths);
    Changed.ResetEvent;
    Lock.Leave;
    if (Result >= Count) or (GetTickCount64 > Deadline) then
      Exit;
    Changed.WaitFor(100);
  until False;
end;

{ A call on a thread of its own: its errno (0 when it returned) and when it ended. }
type
  TCallKind = (ckFetch, ckSend);

  TCaller = class(TThread)
    Link: TKovraInterface;
    Kind: TCallKind;
    Code: Integer;
    EndedAt: QWord;
    Tid: LongInt;  { the kernel's id of the thread, once it runs }
    constructor Start(ALink: TKovraInterface; AKind: TCallKind);
    procedure Execute; override;
    procedure WaitUntilInside;
  end;

constructor TCaller.Start(ALink: TKovraInterface; AKind: TCallKind);
begin
  Link := ALink;
  Kind := AKind;
  inherited Create(False);
end;

procedure TCaller.Execute;
begin
  InterlockedExchange(Tid, LongInt(do_SysCall(syscall_nr_gettid)));
  Code := 0;
  try
    if Kind = ckFetch then
      Link.Fetch(KovraNoTimeLimit)
    else
      Link.Send('NEVER ANSWERED');
  except
    on E: EKovraError do
      Code := E.ErrorCode;
  end;
  EndedAt := GetTickCount64;
end;

{ True when the kernel has thread Tid of this process asleep. }
function Asleep(Tid: LongInt): Boolean;
var
  Stat: TStringList;
  Line: string;
  Paren: Integer;
begin
  Result := False;
  Stat := TStringList.Create;
  try
    try
      Stat.LoadFromFile('/proc/self/task/' + IntToStr(Tid) + '/stat');
    except
      on EFOpenError do
        Exit;
    end;
    if Stat.Count = 0 then
      Exit;
    Line := Stat[0];
    { "tid (name) S ...": the name may hold blanks and parentheses. }
    Paren := LastDelimiter(')', Line);
    Result := (Paren > 0) and (Paren + 2 <= Length(Line)) and (Line[Paren + 2] = 'S');
  finally
    Stat.Free;
  end;
end;

{ Until the call sleeps inside the library: the thread does nothing else that
  sleeps. A close before the call has begun would make it EBADF instead. }
procedure TCaller.WaitUntilInside;
var
  Deadline: QWord;
begin
  Deadline := GetTickCount64 + 10000;
  while (InterlockedCompareExchange(Tid, 0, 0) = 0) or not Asleep(Tid) do
  begin
    if GetTickCount64 > Deadline then
      raise Exception.Create('the call never went to sleep');
    Sleep(1);
  end;
end;

function ErrnoOf(Link: TKovraInterface; Kind: TCallKind): Integer;
begin
  Result := 0;
  try
    if Kind = ckFetch then
      Link.Fetch(0)
    else
      Link.Send('X');
  except
    on E: EKovraError do
      Result := E.ErrorCode;
  end;
end;

{ Two printers, each driven by a thread of its own. }
type
  TExchanger = class(TThread)
    Link: TKovraInterface;
    Name: string;
    Ok: Boolean;
    constructor Start(ALink: TKovraInterface; const AName: string);
    procedure Execute; override;
  end;

constructor TExchanger.Start(ALink: TKovraInterface; const AName: string);
begin
  Link := ALink;
  Name := AName;
  inherited Create(False);
end;

procedure TExchanger.Execute;
var
  I: Integer;
begin
  Ok := False;
  try
    for I := 0 to 9 do
    begin
      Link.Send(Name + IntToStr(I));
      if Text(Link.Fetch(5000)) <> Name + IntToStr(I) then
        Exit;
    end;
    Ok := True;
  except
    on Exception do
      Ok := False;
  end;
end;

{ ---- Tests ---------------------------------------------------------------- }

type
  TKovraTest = class(TTestCase)
  published
    procedure WholeRepliesBytesAndTextAndAStaleObject;
    procedure NoReplyInTimeGivesAnEmptyArray;
    procedure FailuresRaiseErrorCodeAndReason;
    procedure CloseOnAnotherThreadEndsAWaitingCall;
    procedure CloseInsideOnReply;
    procedure AHangUpEndsAWaitingFetchWithEIO;
    procedure AnOnReplyExceptionComesOutOfTheNextCall;
    procedure TwoPrintersInOneProgram;
    procedure ExitNeverHangsWhileOnReplyWaitsForTheEndingThreadsLock;
    procedure AnInterfaceFromTheSettingsFiles;
    procedure TheLibrarysObjectsAndConstants;
  end;

procedure TKovraTest.WholeRepliesBytesAndTextAndAStaleObject;
var
  Printer: TPrinter;
  Announced: TAnnouncements;
  Link: TKovraInterface;
  Sent: TBytes;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Announced := TAnnouncements.Create;
  Link := nil;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600, @Announced.Reply);
    AssertTrue('open', Link.IsOpen);
    Link.Send('FIRST');
    Sent := TBytes.Create(Ord('S'), 0, 2, 3, $1B, $FF);
    Link.Send(Sent);
    Link.Send('ação');  { UTF-8 }
    { All are in before the first fetch: one reply per fetch all the same. }
    AssertEquals('three replies announced', 3, Announced.WaitFor(3));
    AssertEquals(5, Announced.Lengths[0]);
    AssertEquals(6, Announced.Lengths[1]);
    AssertEquals(6, Announced.Lengths[2]);
    AssertEquals('FIRST', Text(Link.Fetch(5000)));
    AssertEquals(Text(Sent), Text(Link.Fetch(5000)));
    AssertEquals('ação', Text(Link.Fetch(5000)));
    AssertEquals(0, Length(Link.Fetch(0)));
    Link.Close;
    AssertFalse('closed', Link.IsOpen);
    Link.Close;  { a second close does nothing }
    AssertEquals('send after close', EKovraError.EBADF, ErrnoOf(Link, ckSend));
    AssertEquals('fetch after close', EKovraError.EBADF, ErrnoOf(Link, ckFetch));
  finally
    Link.Free;
    Announced.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.NoReplyInTimeGivesAnEmptyArray;
var
  Printer: TPrinter;
  Link: TKovraInterface;
begin
  Printer := TPrinter.Create(['--reply', 'none']);
  Link := nil;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600);
    Link.Send('STATUS');
    AssertEquals(0, Length(Link.Fetch(300)));
  finally
    Link.Free;
    Printer.Free;
  end;
end;

type
  TFailure = (fMissingDevice, fNotATerminal, fUnsupportedSpeed, fSecondLinkOnOnePort,
    fPrinterRefuses, fPayloadTooLong, fPortSix);

const
  FailureNames: array[TFailure] of string = ('missing device', 'not a terminal',
    'unsupported speed', 'second link on one port', 'printer refuses', 'payload too long',
    'settings for port 6');
  FailureCodes: array[TFailure] of Integer = (EKovraError.ENOENT, EKovraError.ENOTTY,
    EKovraError.EINVAL, EKovraError.EBUSY, EKovraError.EPROTO, EKovraError.EMSGSIZE,
    EKovraError.EINVAL);

procedure Provoke(Which: TFailure; const Path: string);
var
  Link: TKovraInterface;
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
        fSecondLinkOnOnePort: TKovraInterface.Create(Path, 9600).Free;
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

procedure TKovraTest.FailuresRaiseErrorCodeAndReason;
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
        Provoke(Which, Printer.Path);
      except
        on E: EKovraError do
        begin
          Code := E.ErrorCode;
          Reason := E.Reason;
          Message := E.Message;
        end;
      end;
      AssertEquals(FailureNames[Which], FailureCodes[Which], Code);
      AssertTrue(FailureNames[Which] + ': reason "' + Reason + '" in "' + Message + '"',
        (Trim(Reason) <> '') and (Pos(Reason, Message) > 0));
    finally
      Printer.Free;
    end;
  end;
end;

procedure TKovraTest.CloseOnAnotherThreadEndsAWaitingCall;
var
  Kind: TCallKind;
  Printer: TPrinter;
  Link: TKovraInterface;
  Caller: TCaller;
  Start: QWord;
begin
  for Kind := Low(TCallKind) to High(TCallKind) do
  begin
    { Silent: a send would wait 4-5 s for its answer, a fetch for ever. }
    Printer := TPrinter.Create(['--answer', 'silent']);
    Link := nil;
    Caller := nil;
    try
      Link := TKovraInterface.Create(Printer.Path, 9600);
      Caller := TCaller.Start(Link, Kind);
      Caller.WaitUntilInside;
      Start := GetTickCount64;
      Link.Close;
      Caller.WaitFor;
      AssertEquals('errno', EKovraError.ECANCELED, Caller.Code);
      AssertTrue('ended within 1 s of the close', Caller.EndedAt - Start <= 1000);
    finally
      Caller.Free;
      Link.Free;
      Printer.Free;
    end;
  end;
end;

procedure TKovraTest.CloseInsideOnReply;
var
  Printer: TPrinter;
  Announced: TAnnouncements;
  Link, Again: TKovraInterface;
  Deadline: QWord;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Announced := TAnnouncements.Create;
  Link := nil;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600, @Announced.Reply);
    Announced.CloseInside := Link;
    Link.Send('BYE');
    AssertEquals(1, Announced.WaitFor(1));
    AssertFalse('closed', Link.IsOpen);
    AssertEquals(EKovraError.EBADF, ErrnoOf(Link, ckFetch));
    { The port is free again once OnReply has returned. }
    Again := nil;
    Deadline := GetTickCount64 + 2000;
    repeat
      try
        Again := TKovraInterface.Create(Printer.Path, 9600);
      except
        on E: EKovraError do
          if (E.ErrorCode <> EKovraError.EBUSY) or (GetTickCount64 > Deadline) then
            raise;
      end;
    until Again <> nil;
    try
      Again.Send('NEXT');
      AssertEquals('NEXT', Text(Again.Fetch(5000)));
    finally
      Again.Free;
    end;
  finally
    Link.Free;
    Announced.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.AHangUpEndsAWaitingFetchWithEIO;
var
  Printer: TPrinter;
  Link: TKovraInterface;
  Caller: TCaller;
  Unplugged: QWord;
begin
  Printer := TPrinter.Create(['--reply', 'none']);
  Link := nil;
  Caller := nil;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600);
    Caller := TCaller.Start(Link, ckFetch);
    Caller.WaitUntilInside;
    Unplugged := GetTickCount64;
    Printer.Stop;  { its end of the line goes }
    Caller.WaitFor;
    AssertEquals('errno', EKovraError.EIO, Caller.Code);
    WriteLn('hang-up reached a waiting Fetch after ', Caller.EndedAt - Unplugged, ' ms');
    AssertTrue('within 1 s', Caller.EndedAt - Unplugged <= 1000);
    AssertEquals('later fetch', EKovraError.EIO, ErrnoOf(Link, ckFetch));
  finally
    Caller.Free;
    Link.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.AnOnReplyExceptionComesOutOfTheNextCall;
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
  Link := nil;
  try
    Link := TKovraInterface.Create(Printer.Path, 9600, @Announced.Reply);
    Link.Send('ONE');
    AssertEquals('the second frame announced', 1, Announced.WaitFor(1));
    Message := '';
    try
      Link.Fetch(5000);
    except
      on E: EBoom do
        Message := E.Message;
    end;
    AssertEquals('from OnReply', Message);
    { Raised once only; both halves are still there. }
    AssertEquals('O', Text(Link.Fetch(5000)));
    AssertEquals('K', Text(Link.Fetch(5000)));
  finally
    Link.Free;
    Announced.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.TwoPrintersInOneProgram;
var
  First, Second: TPrinter;
  FirstSeen, SecondSeen: TAnnouncements;
  One, Two: TKovraInterface;
  A, B: TExchanger;
begin
  First := TPrinter.Create(['--reply', 'echo']);
  Second := TPrinter.Create(['--reply', 'echo']);
  FirstSeen := TAnnouncements.Create;
  SecondSeen := TAnnouncements.Create;
  One := nil;
  Two := nil;
  try
    One := TKovraInterface.Create(First.Path, 9600, @FirstSeen.Reply);
    Two := TKovraInterface.Create(Second.Path, 9600, @SecondSeen.Reply);
    A := TExchanger.Start(One, 'ONE');
    B := TExchanger.Start(Two, 'TWO');
    A.WaitFor;
    B.WaitFor;
    AssertTrue('first printer', A.Ok);
    AssertTrue('second printer', B.Ok);
    A.Free;
    B.Free;
    AssertEquals(10, FirstSeen.WaitFor(10));
    AssertEquals(10, SecondSeen.WaitFor(10));
  finally
    One.Free;
    Two.Free;
    FirstSeen.Free;
    SecondSeen.Free;
    First.Free;
    Second.Free;
  end;
end;

{ The child of the exit test: OnReply waits for a lock that the main thread
  holds when the program ends. }
type
  THeldLock = class
    Held: TCriticalSection;
    Waiting: TEvent;
    procedure Reply(Sender: TObject; Length: Integer);
  end;

procedure THeldLock.Reply(Sender: TObject; Length: Integer);
begin
  Waiting.SetEvent;
  Held.Enter;
  Held.Leave;
end;

procedure ExitWhileOnReplyWaits(const Path: string);
var
  State: THeldLock;
  Link: TKovraInterface;
begin
  State := THeldLock.Create;
  State.Held := TCriticalSection.Create;
  State.Waiting := TEvent.Create(nil, True, False, '');
  State.Held.Enter;
  Link := TKovraInterface.Create(Path, 9600, @State.Reply);
  Link.Send('X');
  State.Waiting.WaitFor(10000);
  Halt(7);  { Link stays open, State.Held held }
end;

procedure TKovraTest.ExitNeverHangsWhileOnReplyWaitsForTheEndingThreadsLock;
var
  Printer: TPrinter;
  Child: TProcess;
  Deadline: QWord;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Child := TProcess.Create(nil);
  try
    Child.Executable := ParamStr(0);
    Child.Parameters.Add('--exit-while-on-reply-waits');
    Child.Parameters.Add(Printer.Path);
    Child.Execute;
    Deadline := GetTickCount64 + 30000;
    while Child.Running and (GetTickCount64 < Deadline) do
      Sleep(10);
    if Child.Running then
    begin
      Child.Terminate(9);
      Fail('the program did not end');
    end;
    AssertEquals('exit status', 7, Child.ExitCode);
  finally
    Child.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.AnInterfaceFromTheSettingsFiles;
var
  Printer: TPrinter;
  Link: TKovraInterface;
  Lines: TStringList;
begin
  Printer := TPrinter.Create(['--reply', 'echo']);
  Lines := TStringList.Create;
  Link := nil;
  try
    Lines.Text := Printer.Path;
    Lines.SaveToFile('ports.ini');
    KovraWriteConfig(4, 1);  { COMX, 19200 }
    Lines.LoadFromFile('KOVRA.ini');
    AssertEquals('[PORTA]'#10'[COMX]'#10#10'[VELOCIDADE]'#10'[19200]'#10, Lines.Text);
    Link := TKovraInterface.Create;
    Link.Send('FROM FILES');
    AssertEquals('FROM FILES', Text(Link.Fetch(5000)));
  finally
    Link.Free;
    DeleteFile('ports.ini');
    DeleteFile('KOVRA.ini');
    Lines.Free;
    Printer.Free;
  end;
end;

procedure TKovraTest.TheLibrarysObjectsAndConstants;
begin
  AssertEquals(GetEnvironmentVariable('KOVRA_TEST_VERSION'), KovraVersion);
  AssertTrue('every object found', (DevX <> nil) and (DevY <> nil) and (main_data <> nil) and
    (callbackRec <> nil) and (internalreadFlag <> nil) and (ackNakFlag <> nil));
  AssertTrue('no instance open', main_data^ = nil);
  AssertEquals(1200, LINK_BUFFER_SIZE);
  AssertEquals($15, KOVRA_NAK);
  AssertEquals(ESysEIO, EKovraError.EIO);
  AssertEquals(ESysEBADF, EKovraError.EBADF);
end;

{ ---- Runner ---------------------------------------------------------------- }

var
  Results: TTestResult;
  I: Integer;
  Failure: TTestFailure;
begin
  if ParamStr(1) = '--exit-while-on-reply-waits' then
    ExitWhileOnReplyWaits(ParamStr(2));
  RegisterTest(TKovraTest);
  Results := TTestResult.Create;
  try
    GetTestRegistry.Run(Results);
    for I := 0 to Results.Failures.Count - 1 do
    begin
      Failure := TTestFailure(Results.Failures[I]);
      WriteLn('FAIL ', Failure.AsString, ': ', Failure.ExceptionMessage);
    end;
    for I := 0 to Results.Errors.Count - 1 do
    begin
      Failure := TTestFailure(Results.Errors[I]);
      WriteLn('ERROR ', Failure.AsString, ': ', Failure.ExceptionClassName, ': ', Failure.ExceptionMessage);
    end;
    WriteLn(Results.RunTests, ' run, ', Results.NumberOfFailures, ' failed, ',
      Results.NumberOfErrors, ' errors');
    if not Results.WasSuccessful then
      ExitCode := 1;
  finally
    Results.Free;
  end;
end.
