{ libkovra for Free Pascal (3.2, modes objfpc and delphi) and Delphi (Linux64):
  talk to a fiscal printer over an RS-232 line.

    uses cthreads, SysUtils, Kovra;         // cthreads first: see below
    var
      Printer: TKovraInterface;
      Reply: TBytes;
    begin
      Printer := TKovraInterface.Create('/dev/ttyUSB0', 9600);  // or Create from KOVRA.ini
      try
        Printer.Send('STATUS');              // raises EKovraError unless acknowledged
        Reply := Printer.Fetch(10000);       // one whole reply; empty when none came
      finally
        Printer.Free;                        // ends the instance
      end;
    end.

  The program links libkovra.so.1 (Free Pascal: -Fl with its directory where
  it is not in the system's library path).

  Errors: every failure raises EKovraError: ErrorCode is the errno the library
  set (EKovraError.ETIMEDOUT for a silent printer, EKovraError.EPROTO for one
  that refused every transmission, ...), Reason the library's one line naming
  the file, device or value involved.

  Threads. The library answers the printer on a thread of its own, and the
  OnReply handler runs on that thread, once per reply, after the reply can be
  fetched:
   - A Free Pascal program must have a thread manager for a thread it did not
     start: put cthreads first in the program's uses clause (Lazarus does so
     in the .lpr under UseCThreads). Without it, creating a TKovraInterface
     raises EKovraError (EKovraError.ENOTSUP) rather than corrupt memory.
   - A GUI (LCL, VCL, FMX) must not touch its controls in OnReply. Hand the
     work to the main thread with TThread.Queue (or TThread.Synchronize, which
     waits) and fetch there:
       procedure TMainForm.PrinterReply(Sender: TObject; Length: Integer);
       begin
         TThread.Queue(nil, @ShowReplies);  // Delphi: TThread.Queue(nil, ShowReplies)
       end;
     ShowReplies then calls Fetch(0) until it returns an empty array. Call
     TThread.RemoveQueuedEvents(Self) before freeing the form. A console
     program that queues must call CheckSynchronize in its own loop
     (examples/pascal/kovra_example.pas).
   - Keep OnReply short: no further reply is taken from the line while it runs.
     It may call Fetch; a new TKovraInterface made inside it fails
     (EKovraError.EALREADY) and Close raises EKovraError (EDEADLK), as the
     library refuses set-up and teardown there.
   - An exception raised in OnReply never reaches the library: the first one
     is kept and raised by the next Send or Fetch instead of doing its work (a
     Fetch that waits raises it at once); the reply stays queued for the
     Fetch after that.
   - Send and Fetch may be called from any thread; Close on another thread
     ends them with EKovraError.ECANCELED. Free closes; it must not run while
     another thread is about to call the same object.
   - Replies are cut by the lengths the library announces, so that each Fetch
     gives one whole reply even when several came in together. Do not take
     reply bytes with KOVRA_ObterRetorno behind the object's back.

  Below the object are the library's C functions, cdecl, under their own
  names. Pascal cannot import a shared library's variables portably (Delphi
  not at all), so each exported object is reached through a pointer of the
  same name, set when the unit starts: DevX^ is the library's DevX. }
unit Kovra;

{$IFDEF FPC}
  {$IF NOT DEFINED(FPC_DELPHI) AND NOT DEFINED(FPC_OBJFPC) AND NOT DEFINED(FPC_DELPHIUNICODE)}
    {$MODE objfpc}
  {$IFEND}
  {$H+}
{$ENDIF}

interface

uses
{$IFDEF FPC}
  Classes, SysUtils, SyncObjs;
{$ELSE}
  System.Classes, System.SysUtils, System.SyncObjs;
{$ENDIF}

const
  KovraLibrary = 'libkovra.so.1';

  { Size of every frame buffer and of every read from the library's pipes;
    the largest payload of a frame, and of one reply. }
  LINK_BUFFER_SIZE = 1200;

  { Control bytes of the wire protocol. }
  KOVRA_STX = $02;
  KOVRA_ETX = $03;
  KOVRA_ACK = $06;
  KOVRA_NAK = $15;
  KOVRA_DLE = $10;
  KOVRA_ESC = $1B;

  { Fetch: wait without a limit. }
  KovraNoTimeLimit = -1;

type
  { The reply callback of the C functions: the length of a decoded payload. }
  TKovraCallback = procedure(Length: Integer); cdecl;
  PKovraCallback = ^TKovraCallback;

  { The open interface instance (the library's; read it, never change it). }
  PInterfaceData = ^TInterfaceData;
  TInterfaceData = record
    fd: Integer;                     { the serial port }
    thread: NativeUInt;              { pthread_t of the manager thread }
    pipe_fd: array[0..1] of Integer; { the reply pipe: read end, write end }
  end;
  PPInterfaceData = ^PInterfaceData;

  { Device path of COMX or COMY, NUL-terminated. }
  TKovraDevicePath = array[0..19] of AnsiChar;
  PKovraDevicePath = ^TKovraDevicePath;

  { A failed call: ErrorCode is the errno the library set, Reason its line. }
  EKovraError = class(Exception)
  public const
    ENOENT = 2;
    EINTR = 4;
    EIO = 5;
    EAGAIN = 11;
    ENOMEM = 12;
    EACCES = 13;
    EBUSY = 16;
    ENODEV = 19;
    EINVAL = 22;
    ENOTTY = 25;
    EPIPE = 32;
    EDEADLK = 35;
    ENAMETOOLONG = 36;
    EPROTO = 71;
    EBADMSG = 74;
    EMSGSIZE = 90;
    ENOTSUP = 95;
    ENOTCONN = 107;
    ETIMEDOUT = 110;
    EALREADY = 114;
    ECANCELED = 125;
  private
    FErrorCode: Integer;
    FReason: string;
  public
    constructor Create(AErrorCode: Integer; const AReason: string);
    property ErrorCode: Integer read FErrorCode;
    property Reason: string read FReason;
  end;

  { Told each reply's length, on the library's thread. }
  TKovraReplyEvent = procedure(Sender: TObject; Length: Integer) of object;

  { The library's interface instance; at most one is open per process. }
  TKovraInterface = class
  private
    FLink: TObject;        { TKovraLink, shared with the library's thread }
    FLinkRef: IInterface;  { keeps it alive while a call on another thread uses it }
    function GetOnReply: TKovraReplyEvent;
    procedure SetOnReply(const Value: TKovraReplyEvent);
    function GetIsOpen: Boolean;
    procedure Open(AOnReply: TKovraReplyEvent; const Device: RawByteString; Baud: Integer;
      FromFiles: Boolean);
    procedure SendBuffer(Data: Pointer; Count: Integer);
  public
    { From KOVRA.ini (and ports.ini) in the working directory. }
    constructor Create(AOnReply: TKovraReplyEvent = nil); overload;
    { On a device path at 9600, 19200, 38400, 57600 or 115200 baud. }
    constructor Create(const Device: string; Baud: Integer;
      AOnReply: TKovraReplyEvent = nil); overload;
    { Closes (except inside OnReply, where the instance stays open). }
    destructor Destroy; override;
    { Ends the instance and joins the library's threads; a Send or Fetch
      waiting on another thread ends with ECANCELED. Does nothing when
      already closed. }
    procedure Close;
    { One frame; returns once the printer acknowledged it (up to about 15 s). }
    procedure Send(const Data: TBytes); overload;
    { Text as UTF-8 (Free Pascal's strings as they are: Lazarus keeps UTF-8). }
    procedure Send(const Text: string); overload;
    { The next whole reply, or an empty array when none came within TimeoutMs
      milliseconds (0: only what has already come; KovraNoTimeLimit: none). }
    function Fetch(TimeoutMs: Integer): TBytes;
    property IsOpen: Boolean read GetIsOpen;
    property OnReply: TKovraReplyEvent read GetOnReply write SetOnReply;
  end;

{ Probes every port (COM1-COM4, COMX, COMY) at every speed and records the
  first that answers in KOVRA.ini. May take minutes, and opens /dev/ttyS0 to
  /dev/ttyS3. Raises EKovraError when no printer answered or the file could
  not be written. }
procedure KovraDetect;
{ Writes KOVRA.ini for port index 0-5 (COM1-COM4, COMX, COMY) and speed index
  0-4 (9600, 19200, 38400, 57600, 115200). Raises EKovraError on failure. }
procedure KovraWriteConfig(PortIndex, SpeedIndex: Integer);
{ The version of the libkovra in use, 'MAJOR.MINOR.PATCH'. }
function KovraVersion: string;

{ ---- The library's C functions (see kovra.h) ---------------------------- }

function KOVRA_AbrirUART(PortIndex, SpeedIndex: Integer): Integer; cdecl; external KovraLibrary;
function KOVRA_EnviarByte(AByte: AnsiChar; Fd: Integer): Integer; cdecl; external KovraLibrary;
function KOVRA_ConfigurarInterface(Callback: TKovraCallback): Integer; cdecl; external KovraLibrary;
function KOVRA_EnviarComando(Text: PAnsiChar): Integer; cdecl; external KovraLibrary;
function KOVRA_EnviarDados(Payload: PByte; Count: Integer): Integer; cdecl; external KovraLibrary;
function KOVRA_ObterRetorno(Buffer: PByte; Capacity, Timeout: Integer): Integer; cdecl; external KovraLibrary;
procedure KOVRA_DestruirInterface; cdecl; external KovraLibrary;
function KOVRA_ConfigurarPorta(Device: PAnsiChar; Baud: Integer;
  Callback: TKovraCallback): Integer; cdecl; external KovraLibrary;
function KOVRA_UltimoErro: PAnsiChar; cdecl; external KovraLibrary;
function KOVRA_Versao: PAnsiChar; cdecl; external KovraLibrary;
function KOVRA_DetectarECF: Integer; cdecl; external KovraLibrary;
procedure detectarECF_signal_handler(SignalNumber: Integer); cdecl; external KovraLibrary;
{ The frame is released with libc's free(). }
function format_command(Payload: PByte; Count: Integer; FrameLength: PInteger): PByte; cdecl; external KovraLibrary;
function unformat_command(Frame: PByte; Count: Integer): Integer; cdecl; external KovraLibrary;
function write_config(PortIndex, SpeedIndex: Integer): Integer; cdecl; external KovraLibrary;
function read_config_file(PortName, SpeedName: PAnsiChar): Integer; cdecl; external KovraLibrary;
{ C char: 1 or -1. }
function int_read: ShortInt; cdecl; external KovraLibrary;
function config_serial_interface(Pid: Integer; PortName, SpeedName: PAnsiChar;
  Callback: TKovraCallback): Integer; cdecl; external KovraLibrary;
function config_signal_handler(Fd, Pid: Integer): Integer; cdecl; external KovraLibrary;
procedure signal_handler_IO(SignalNumber: Integer); cdecl; external KovraLibrary;
procedure destruir_interface; cdecl; external KovraLibrary;
function thread_commManager_func(InstanceRecord: Pointer): Pointer; cdecl; external KovraLibrary;
function thread_receive_func(ReceiverRecord: Pointer): Pointer; cdecl; external KovraLibrary;
function receber_mensagem(Buffer: PByte; Capacity, Timeout: Integer): Integer; cdecl; external KovraLibrary;
function enviar_dados(Payload: PByte; Count: Integer): Integer; cdecl; external KovraLibrary;
function enviar_mensagem(Text: PAnsiChar): Integer; cdecl; external KovraLibrary;

{ ---- The library's objects, through pointers ---------------------------- }
var
  DevX: PKovraDevicePath;
  DevY: PKovraDevicePath;
  main_data: PPInterfaceData;
  callbackRec: PKovraCallback;
  internalreadFlag: PInteger;
  ackNakFlag: PByte;  { volatile in C: read it afresh each time }

implementation

const
  LibC = 'libc.so.6';

type
  TTimespec = record
    tv_sec: Int64;
    tv_nsec: Int64;
  end;

function __errno_location: PInteger; cdecl; external LibC;
function dlsym(Handle: Pointer; Symbol: PAnsiChar): Pointer; cdecl; external LibC;
function clock_gettime(ClockId: Integer; Time: Pointer): Integer; cdecl; external LibC;

const
  CLOCK_MONOTONIC = 1;
  { TEvent waits in pieces no longer than this. }
  LongestWaitMs = 3600000;

{ Milliseconds of the monotonic clock. }
function NowMs: Int64;
var
  Time: TTimespec;
begin
  clock_gettime(CLOCK_MONOTONIC, @Time);
  Result := Time.tv_sec * 1000 + Time.tv_nsec div 1000000;
end;

{ The library's texts are UTF-8. }
function FromUtf8(Text: PAnsiChar): string;
begin
{$IF DEFINED(UNICODE) OR DEFINED(FPC_UNICODESTRINGS)}
  Result := string(UTF8String(Text));
{$ELSE}
  Result := string(Text);
{$IFEND}
end;

function ToUtf8(const Text: string): RawByteString;
begin
{$IF DEFINED(UNICODE) OR DEFINED(FPC_UNICODESTRINGS)}
  Result := UTF8Encode(Text);
{$ELSE}
  Result := Text;
{$IFEND}
end;

{ The calling thread's last failure; call right after the failed call. A
  failure that left errno 0 is reported as EIO. }
function LastError: EKovraError;
var
  Code: Integer;
  Reason: string;
begin
  Code := __errno_location^;  { before anything can change it }
  Reason := FromUtf8(KOVRA_UltimoErro);
  if Code = 0 then
    Code := EKovraError.EIO;
  if Reason = '' then
    Reason := 'libkovra call failed';
  Result := EKovraError.Create(Code, Reason);
end;

constructor EKovraError.Create(AErrorCode: Integer; const AReason: string);
begin
  inherited Create(AReason + ' (errno ' + IntToStr(AErrorCode) + ')');
  FErrorCode := AErrorCode;
  FReason := AReason;
end;

{ ---- What the library's thread and the application's threads share ------- }

type
  TKovraLink = class(TInterfacedObject)
  public
    Owner: TObject;
    OnReply: TKovraReplyEvent;
    Lock: TCriticalSection;
    Lengths: array of Integer;  { announced, not yet fetched: a ring }
    First, Count: Integer;
    Waiters: array of TEvent;   { Fetch calls waiting for a change }
    Failure: TObject;           { raised by OnReply, not yet raised again }
    Fetching: Boolean;          { a Fetch is taking its bytes }
    Closed: Boolean;
    Relaying: Boolean;          { the library's thread is inside OnReply }
    constructor Create(AOwner: TObject; AOnReply: TKovraReplyEvent);
    destructor Destroy; override;
    { The rest with Lock held. }
    procedure Push(Length: Integer);
    function Pop: Integer;
    procedure WakeAll;
    procedure RaiseFailure;
  end;

constructor TKovraLink.Create(AOwner: TObject; AOnReply: TKovraReplyEvent);
begin
  inherited Create;
  Owner := AOwner;
  OnReply := AOnReply;
  Lock := TCriticalSection.Create;
  SetLength(Lengths, 16);
end;

destructor TKovraLink.Destroy;
begin
  Failure.Free;
  Lock.Free;
  inherited Destroy;
end;

procedure TKovraLink.Push(Length: Integer);
var
  Grown: array of Integer;
  I: Integer;
begin
  if Count = System.Length(Lengths) then
  begin
    SetLength(Grown, 2 * Count);
    for I := 0 to Count - 1 do
      Grown[I] := Lengths[(First + I) mod Count];
    Lengths := Grown;
    First := 0;
  end;
  Lengths[(First + Count) mod System.Length(Lengths)] := Length;
  Inc(Count);
end;

function TKovraLink.Pop: Integer;
begin
  Result := Lengths[First];
  First := (First + 1) mod System.Length(Lengths);
  Dec(Count);
end;

procedure TKovraLink.WakeAll;
var
  I: Integer;
begin
  for I := 0 to High(Waiters) do
    Waiters[I].SetEvent;
end;

procedure TKovraLink.RaiseFailure;
var
  Raised: TObject;
begin
  if Failure = nil then
    Exit;
  Raised := Failure;
  Failure := nil;
  raise Raised;
end;

{ The library has one callback pointer without user data: the open link is
  found here. Set and cleared under Registry; read by RelayReply, which the
  library calls only between a set-up and the end of its teardown. }
var
  Registry: TCriticalSection;
  OpenLink: TKovraLink;
  OpenLinkRef: IInterface;

threadvar
  InReply: Boolean;

procedure RelayReply(Length: Integer); cdecl;
var
  Link: TKovraLink;
  Handler: TKovraReplyEvent;
  Raised: Pointer;
begin
  Link := OpenLink;
  if Link = nil then
    Exit;
  InReply := True;
  try
    Link.Lock.Enter;
    try
      if Length > 0 then
        Link.Push(Length);
      Link.WakeAll;
      Handler := Link.OnReply;
      Link.Relaying := Assigned(Handler);
    finally
      Link.Lock.Leave;
    end;
    if Assigned(Handler) then
    begin
      try
        Handler(Link.Owner, Length);
      except
        { Nothing may reach the library's thread. }
        Raised := AcquireExceptionObject;
        Link.Lock.Enter;
        try
          if Link.Failure = nil then
          begin
            Link.Failure := TObject(Raised);
            Raised := nil;
          end;
          Link.WakeAll;
        finally
          Link.Lock.Leave;
        end;
        TObject(Raised).Free;
      end;
      Link.Lock.Enter;
      Link.Relaying := False;
      Link.Lock.Leave;
    end;
  finally
    InReply := False;
  end;
end;

{ A thread the library starts runs Pascal code in RelayReply. }
procedure CheckThreadSupport;
{$IFDEF FPC}
var
  Manager: TThreadManager;
{$ENDIF}
begin
{$IFDEF FPC}
  GetThreadManager(Manager);
  if not Assigned(Manager.InitManager) then
    raise EKovraError.Create(EKovraError.ENOTSUP,
      'no thread manager: the program must use the unit cthreads first, ' +
      'as the reply callback runs on the library''s thread');
{$ENDIF}
  { The memory manager must lock from now on. }
  IsMultiThread := True;
end;

{ ---- TKovraInterface ------------------------------------------------------ }

constructor TKovraInterface.Create(AOnReply: TKovraReplyEvent);
begin
  inherited Create;
  Open(AOnReply, '', 0, True);
end;

constructor TKovraInterface.Create(const Device: string; Baud: Integer;
  AOnReply: TKovraReplyEvent);
begin
  inherited Create;
  Open(AOnReply, ToUtf8(Device), Baud, False);
end;

procedure TKovraInterface.Open(AOnReply: TKovraReplyEvent; const Device: RawByteString;
  Baud: Integer; FromFiles: Boolean);
var
  Link: TKovraLink;
  Outcome: Integer;
  Failure: EKovraError;
begin
  { Checked before Registry is taken: a Close on another thread holds it
    while it waits for this thread's OnReply to return. }
  if InReply then
    raise EKovraError.Create(EKovraError.EALREADY,
      'no set-up inside OnReply: the instance is open');
  CheckThreadSupport;
  Link := TKovraLink.Create(Self, AOnReply);
  FLink := Link;
  FLinkRef := Link;
  Registry.Enter;
  try
    if OpenLink <> nil then
      raise EKovraError.Create(EKovraError.EALREADY,
        'a TKovraInterface is already open in this process');
    { Published first: a reply may come as soon as the threads run. }
    OpenLink := Link;
    OpenLinkRef := Link;
    if FromFiles then
      Outcome := KOVRA_ConfigurarInterface(@RelayReply)
    else
      Outcome := KOVRA_ConfigurarPorta(PAnsiChar(Device), Baud, @RelayReply);
    if Outcome <> 1 then
    begin
      Failure := LastError;
      OpenLink := nil;
      OpenLinkRef := nil;
      raise Failure;
    end;
  finally
    Registry.Leave;
  end;
end;

destructor TKovraInterface.Destroy;
begin
  { Inside OnReply the library refuses teardown: the instance stays open,
    and the link with it. }
  if (FLink <> nil) and not InReply then
    Close;
  inherited Destroy;
end;

procedure TKovraInterface.Close;
var
  Link: TKovraLink;
begin
  if InReply then
    raise EKovraError.Create(EKovraError.EDEADLK,
      'a TKovraInterface cannot be closed from its OnReply');
  Link := TKovraLink(FLink);
  if Link = nil then
    Exit;
  { A Fetch waiting on another thread ends now, not at its deadline. }
  Link.Lock.Enter;
  try
    Link.Closed := True;
    Link.WakeAll;
  finally
    Link.Lock.Leave;
  end;
  Registry.Enter;
  try
    if OpenLink = Link then
    begin
      KOVRA_DestruirInterface;
      OpenLink := nil;
      OpenLinkRef := nil;
    end;
  finally
    Registry.Leave;
  end;
end;

function TKovraInterface.GetIsOpen: Boolean;
var
  Link: TKovraLink;
begin
  Link := TKovraLink(FLink);
  Result := False;
  if Link = nil then
    Exit;
  Link.Lock.Enter;
  try
    Result := not Link.Closed;
  finally
    Link.Lock.Leave;
  end;
end;

function TKovraInterface.GetOnReply: TKovraReplyEvent;
var
  Link: TKovraLink;
begin
  Link := TKovraLink(FLink);
  Link.Lock.Enter;
  try
    Result := Link.OnReply;
  finally
    Link.Lock.Leave;
  end;
end;

procedure TKovraInterface.SetOnReply(const Value: TKovraReplyEvent);
var
  Link: TKovraLink;
begin
  Link := TKovraLink(FLink);
  Link.Lock.Enter;
  try
    Link.OnReply := Value;
  finally
    Link.Lock.Leave;
  end;
end;

procedure TKovraInterface.SendBuffer(Data: Pointer; Count: Integer);
var
  Keep: IInterface;
  Link: TKovraLink;
begin
  Keep := FLinkRef;
  if Keep = nil then
    raise EKovraError.Create(EKovraError.ENOTCONN, 'this TKovraInterface was never opened');
  Link := TKovraLink(FLink);
  Link.Lock.Enter;
  try
    if Link.Closed then
      raise EKovraError.Create(EKovraError.ENOTCONN, 'this TKovraInterface is closed');
    Link.RaiseFailure;
  finally
    Link.Lock.Leave;
  end;
  if KOVRA_EnviarDados(Data, Count) <> 1 then
    raise LastError;
end;

procedure TKovraInterface.Send(const Data: TBytes);
begin
  SendBuffer(Pointer(Data), Length(Data));
end;

procedure TKovraInterface.Send(const Text: string);
var
  Encoded: RawByteString;
begin
  Encoded := ToUtf8(Text);
  SendBuffer(Pointer(Encoded), Length(Encoded));
end;

function TKovraInterface.Fetch(TimeoutMs: Integer): TBytes;
var
  Keep: IInterface;
  Link: TKovraLink;
  Deadline, Left: Int64;
  Waiter: TEvent;
  Count, Taken, N, I: Integer;
begin
  Result := nil;
  Keep := FLinkRef;
  if Keep = nil then
    raise EKovraError.Create(EKovraError.ENOTCONN, 'this TKovraInterface was never opened');
  Link := TKovraLink(FLink);
  Deadline := NowMs + TimeoutMs;
  Waiter := nil;
  Link.Lock.Enter;
  try
    try
      while True do
      begin
        Link.RaiseFailure;
        if Link.Closed then
        begin
          if Waiter = nil then
            raise EKovraError.Create(EKovraError.ENOTCONN, 'this TKovraInterface is closed');
          raise EKovraError.Create(EKovraError.ECANCELED,
            'the TKovraInterface was closed while Fetch waited');
        end;
        if not Link.Fetching and (Link.Count > 0) then
          Break;
        if TimeoutMs < 0 then
          Left := LongestWaitMs
        else
          Left := Deadline - NowMs;
        if Left <= 0 then
          Exit;
        if Left > LongestWaitMs then
          Left := LongestWaitMs;
        if Waiter = nil then
        begin
          Waiter := TEvent.Create(nil, True, False, '');
          SetLength(Link.Waiters, Length(Link.Waiters) + 1);
          Link.Waiters[High(Link.Waiters)] := Waiter;
        end;
        Waiter.ResetEvent;
        Link.Lock.Leave;
        try
          Waiter.WaitFor(Cardinal(Left));
        finally
          Link.Lock.Enter;
        end;
      end;
      Count := Link.Pop;
      { Other fetches wait until these bytes are taken, so that each takes
        the reply its length belongs to. }
      Link.Fetching := True;
    finally
      if Waiter <> nil then
      begin
        for I := 0 to High(Link.Waiters) do
          if Link.Waiters[I] = Waiter then
          begin
            Link.Waiters[I] := Link.Waiters[High(Link.Waiters)];
            SetLength(Link.Waiters, Length(Link.Waiters) - 1);
            Break;
          end;
        Waiter.Free;
      end;
    end;
  finally
    Link.Lock.Leave;
  end;

  try
    SetLength(Result, Count);
    Taken := 0;
    while Taken < Count do
    begin
      { Announced replies are already waiting: one second is ample. }
      N := KOVRA_ObterRetorno(@Result[Taken], Count - Taken, 1);
      if N <= 0 then
        raise LastError;
      Inc(Taken, N);
    end;
  finally
    Link.Lock.Enter;
    try
      Link.Fetching := False;
      Link.WakeAll;
    finally
      Link.Lock.Leave;
    end;
  end;
end;

{ ---- Functions without an instance ---------------------------------------- }

procedure KovraDetect;
begin
  if KOVRA_DetectarECF <> 1 then
    raise LastError;
end;

procedure KovraWriteConfig(PortIndex, SpeedIndex: Integer);
begin
  if write_config(PortIndex, SpeedIndex) <> 1 then
    raise LastError;
end;

function KovraVersion: string;
begin
  Result := FromUtf8(KOVRA_Versao);
end;

initialization
  Registry := TCriticalSection.Create;
  DevX := dlsym(nil, 'DevX');  { nil: RTLD_DEFAULT, where libkovra.so.1 is }
  DevY := dlsym(nil, 'DevY');
  main_data := dlsym(nil, 'main_data');
  callbackRec := dlsym(nil, 'callbackRec');
  internalreadFlag := dlsym(nil, 'internalreadFlag');
  ackNakFlag := dlsym(nil, 'ackNakFlag');

finalization
  { The library's thread must not call into a program that is ending. An
    OnReply that ended the program is left alone: the teardown would wait
    for it. }
  Registry.Enter;
  try
    if (OpenLink <> nil) and not OpenLink.Relaying then
    begin
      KOVRA_DestruirInterface;
      OpenLink := nil;
      OpenLinkRef := nil;
    end;
  finally
    Registry.Leave;
  end;
end.
