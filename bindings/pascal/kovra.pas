// SPDX-License-Identifier: MIT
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
        Printer.Free;                        // closes the link
      end;
    end.

  The program links libkovra.so.1 (Free Pascal: -Fl with its directory where
  it is not in the system's library path).

  Errors: every failure raises EKovraError: ErrorCode is the errno the library
  set (EKovraError.ETIMEDOUT for a silent printer, EKovraError.EPROTO for one
  that refused every transmission, ...), Reason the library's one line naming
  the file, device or value involved.

  One TKovraInterface is one link of the library (KOVRA_Abrir ...); any
  number may be open, one per port. What a link does (replies one by one,
  hang-up, close from any thread) is the library's: kovra.h, and
  docs/languages.md for each language. Here only what is Pascal's own:
   - A Free Pascal program must have a thread manager for a thread it did not
     start: put cthreads first in the program's uses clause (Lazarus does so
     in the .lpr under UseCThreads). Without it, creating a TKovraInterface
     raises EKovraError (EKovraError.ENOTSUP) rather than corrupt memory.
   - OnReply runs on the library's thread, with the Length kovra.h gives
     kovra_on_reply. A GUI (LCL, VCL, FMX) must not touch its controls there. Hand the work
     to the main thread with TThread.Queue and fetch there:
       procedure TMainForm.PrinterReply(Sender: TObject; Length: Integer);
       begin
         TThread.Queue(nil, @ShowReplies);  // Delphi: TThread.Queue(nil, ShowReplies)
       end;
     ShowReplies then calls Fetch(0) until it returns an empty array. Call
     TThread.RemoveQueuedEvents(Self) before freeing the form. A console
     program that queues must call CheckSynchronize in its own loop
     (examples/pascal/kovra_example.pas).
   - An exception raised in OnReply never reaches the library: the first one
     is kept and raised by the next Send or Fetch instead of doing its work;
     the reply stays queued.
   - Close and Free may run on any thread, also inside OnReply; what a Send
     or Fetch waiting on another thread, and later calls, get is
     KOVRA_Fechar's, raised as EKovraError. Free must not run while another thread is
     about to call the same object.
   - A program that ends with a link open leaves it to the library, which
     waits for nothing at exit.

  The constants come from kovra_constants.inc, generated from kovra.h when
  libkovra is built and installed beside this file.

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

{ LINK_BUFFER_SIZE, the control bytes KOVRA_STX ... and KOVRA_E* errno values. }
{$I kovra_constants.inc}

const
  KovraLibrary = 'libkovra.so.1';

  { Fetch: wait without a limit. }
  KovraNoTimeLimit = -1;

type
  { The reply callback of the C functions: the length of a decoded payload. }
  TKovraCallback = procedure(Length: Integer); cdecl;
  { A link's reply callback (kovra_on_reply). }
  TKovraOnReply = procedure(User: Pointer; Link, Length: Integer); cdecl;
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
    ENOENT = KOVRA_ENOENT;
    EINTR = KOVRA_EINTR;
    EIO = KOVRA_EIO;
    EAGAIN = KOVRA_EAGAIN;
    ENOMEM = KOVRA_ENOMEM;
    EACCES = KOVRA_EACCES;
    EBUSY = KOVRA_EBUSY;
    ENODEV = KOVRA_ENODEV;
    EINVAL = KOVRA_EINVAL;
    ENOTTY = KOVRA_ENOTTY;
    EPIPE = KOVRA_EPIPE;
    EDEADLK = KOVRA_EDEADLK;
    ENAMETOOLONG = KOVRA_ENAMETOOLONG;
    EPROTO = KOVRA_EPROTO;
    EBADMSG = KOVRA_EBADMSG;
    EMSGSIZE = KOVRA_EMSGSIZE;
    ENOTSUP = KOVRA_ENOTSUP;
    ENOTCONN = KOVRA_ENOTCONN;
    ETIMEDOUT = KOVRA_ETIMEDOUT;
    EALREADY = KOVRA_EALREADY;
    ECANCELED = KOVRA_ECANCELED;
    EBADF = KOVRA_EBADF;
    ECONNABORTED = KOVRA_ECONNABORTED;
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

  { One link to one printer. }
  TKovraInterface = class
  private
    FShared: TObject;        { TKovraShared, for the library's thread }
    FSharedRef: IInterface;  { keeps it alive while a call on another thread uses it }
    function GetOnReply: TKovraReplyEvent;
    procedure SetOnReply(const Value: TKovraReplyEvent);
    function GetIsOpen: Boolean;
    function GetLink: Integer;
    procedure Open(AOnReply: TKovraReplyEvent; const Device: RawByteString; Baud: Integer;
      FromFiles: Boolean);
    procedure SendBuffer(Data: Pointer; Count: Integer);
    function Ready: Integer;
  public
    { From KOVRA.ini (and ports.ini) in the working directory. }
    constructor Create(AOnReply: TKovraReplyEvent = nil); overload;
    { On a device path at 9600, 19200, 38400, 57600 or 115200 baud. }
    constructor Create(const Device: string; Baud: Integer;
      AOnReply: TKovraReplyEvent = nil); overload;
    { Closes. }
    destructor Destroy; override;
    { Closes the link (KOVRA_Fechar). Any thread, also inside OnReply;
      nothing when already closed. }
    procedure Close;
    { One frame; returns once the printer acknowledged it (KOVRA_Enviar). }
    procedure Send(const Data: TBytes); overload;
    { Text as UTF-8 (Free Pascal's strings as they are: Lazarus keeps UTF-8). }
    procedure Send(const Text: string); overload;
    { The next whole reply, or an empty array when none came within TimeoutMs
      milliseconds (0: only what has already come; KovraNoTimeLimit: none). }
    function Fetch(TimeoutMs: Integer): TBytes;
    property IsOpen: Boolean read GetIsOpen;
    { The library's handle, for its C functions; 0 once closed. }
    property Link: Integer read GetLink;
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
function KOVRA_Abrir(Device: PAnsiChar; Baud: Integer; OnReply: TKovraOnReply;
  User: Pointer): Integer; cdecl; external KovraLibrary;
function KOVRA_AbrirConfigurado(OnReply: TKovraOnReply; User: Pointer): Integer; cdecl; external KovraLibrary;
function KOVRA_Enviar(Link: Integer; Payload: PByte; Count: Integer): Integer; cdecl; external KovraLibrary;
function KOVRA_ObterResposta(Link: Integer; Buffer: PByte; Capacity, TimeoutMs: Integer): Integer;
  cdecl; external KovraLibrary;
function KOVRA_Fechar(Link: Integer): Integer; cdecl; external KovraLibrary;
function KOVRA_UltimoErrno: Integer; cdecl; external KovraLibrary;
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

function dlsym(Handle: Pointer; Symbol: PAnsiChar): Pointer; cdecl; external LibC;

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
  failure without an errno is reported as EIO. }
function LastError: EKovraError;
var
  Code: Integer;
  Reason: string;
begin
  Code := KOVRA_UltimoErrno;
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

{ ---- What the library's thread shares with the object ------------------- }

type
  { Reference-counted: a TKovraInterface freed inside OnReply leaves it to
    the RelayReply that runs. }
  TKovraShared = class(TInterfacedObject)
  public
    Owner: TObject;
    OnReply: TKovraReplyEvent;
    Lock: TCriticalSection;
    Failure: TObject;  { raised by OnReply, not yet raised again }
    Link: Integer;     { 0 once closed }
    Running: Integer;  { OnReply calls under way; under Registry }
    constructor Create(AOwner: TObject; AOnReply: TKovraReplyEvent);
    destructor Destroy; override;
    procedure RaiseFailure;
    { Closes the link once; returns when no OnReply of it runs any more
      (except one that calls it). }
    procedure CloseLink;
  end;

{ Every open link, so that the program's end closes those that are idle. }
var
  Registry: TCriticalSection;
  OpenShared: TList;
  Ending: Boolean;

constructor TKovraShared.Create(AOwner: TObject; AOnReply: TKovraReplyEvent);
begin
  inherited Create;
  Owner := AOwner;
  OnReply := AOnReply;
  Lock := TCriticalSection.Create;
end;

destructor TKovraShared.Destroy;
begin
  Failure.Free;
  Lock.Free;
  inherited Destroy;
end;

procedure TKovraShared.RaiseFailure;
var
  Raised: TObject;
begin
  Lock.Enter;
  try
    Raised := Failure;
    Failure := nil;
  finally
    Lock.Leave;
  end;
  if Raised <> nil then
    raise Raised;
end;

procedure TKovraShared.CloseLink;
var
  Closing: Integer;
begin
  Closing := InterlockedExchange(Link, 0);
  if Closing = 0 then
    Exit;
  KOVRA_Fechar(Closing);
  Registry.Enter;
  try
    OpenShared.Remove(Self);
  finally
    Registry.Leave;
  end;
end;

procedure RelayReply(User: Pointer; Link, Length: Integer); cdecl;
var
  Shared: TKovraShared;
  Keep: IInterface;
  Handler: TKovraReplyEvent;
  Raised: Pointer;
begin
  Shared := TKovraShared(User);
  Registry.Enter;
  try
    if Ending then
      Exit;
    Inc(Shared.Running);
  finally
    Registry.Leave;
  end;
  { Alive until here, as KOVRA_Fechar waits for this call; kept alive
    through it, should OnReply free the object. }
  Keep := Shared;
  try
    Shared.Lock.Enter;
    Handler := Shared.OnReply;
    Shared.Lock.Leave;
    if Assigned(Handler) then
    try
      Handler(Shared.Owner, Length);
    except
      { Nothing may reach the library's thread. }
      Raised := AcquireExceptionObject;
      Shared.Lock.Enter;
      try
        if Shared.Failure = nil then
        begin
          Shared.Failure := TObject(Raised);
          Raised := nil;
        end;
      finally
        Shared.Lock.Leave;
      end;
      TObject(Raised).Free;
    end;
  finally
    Registry.Enter;
    Dec(Shared.Running);
    Registry.Leave;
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
  Shared: TKovraShared;
  Opened: Integer;
begin
  CheckThreadSupport;
  Shared := TKovraShared.Create(Self, AOnReply);
  FShared := Shared;
  FSharedRef := Shared;
  if FromFiles then
    Opened := KOVRA_AbrirConfigurado(@RelayReply, Shared)
  else
    Opened := KOVRA_Abrir(PAnsiChar(Device), Baud, @RelayReply, Shared);
  if Opened = 0 then
    raise LastError;
  Registry.Enter;
  try
    Shared.Link := Opened;
    OpenShared.Add(Shared);
  finally
    Registry.Leave;
  end;
end;

destructor TKovraInterface.Destroy;
begin
  if FShared <> nil then
    Close;
  inherited Destroy;
end;

procedure TKovraInterface.Close;
begin
  if FShared <> nil then
    TKovraShared(FShared).CloseLink;
end;

function TKovraInterface.GetLink: Integer;
begin
  Result := 0;
  if FShared <> nil then
    Result := InterlockedCompareExchange(TKovraShared(FShared).Link, 0, 0);
end;

function TKovraInterface.GetIsOpen: Boolean;
begin
  Result := GetLink <> 0;
end;

function TKovraInterface.GetOnReply: TKovraReplyEvent;
var
  Shared: TKovraShared;
begin
  Shared := TKovraShared(FShared);
  Shared.Lock.Enter;
  try
    Result := Shared.OnReply;
  finally
    Shared.Lock.Leave;
  end;
end;

procedure TKovraInterface.SetOnReply(const Value: TKovraReplyEvent);
var
  Shared: TKovraShared;
begin
  Shared := TKovraShared(FShared);
  Shared.Lock.Enter;
  try
    Shared.OnReply := Value;
  finally
    Shared.Lock.Leave;
  end;
end;

{ The link for a call, after the exception kept from OnReply. }
function TKovraInterface.Ready: Integer;
begin
  TKovraShared(FShared).RaiseFailure;
  Result := GetLink;
end;

procedure TKovraInterface.SendBuffer(Data: Pointer; Count: Integer);
var
  Keep: IInterface;
begin
  Keep := FSharedRef;  { the object may be freed on another thread meanwhile }
  if KOVRA_Enviar(Ready, Data, Count) <> 1 then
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
  Failure: EKovraError;
  N: Integer;
begin
  Result := nil;
  Keep := FSharedRef;  { the object may be freed on another thread meanwhile }
  if TimeoutMs < KovraNoTimeLimit then
    TimeoutMs := 0;
  SetLength(Result, LINK_BUFFER_SIZE);
  N := KOVRA_ObterResposta(Ready, @Result[0], LINK_BUFFER_SIZE, TimeoutMs);
  if N > 0 then
  begin
    SetLength(Result, N);
    Exit;
  end;
  Result := nil;
  Failure := LastError;
  if Failure.ErrorCode <> EKovraError.EAGAIN then
    raise Failure;
  Failure.Free;
end;

var
  Idle: TKovraShared;
  I: Integer;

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
  OpenShared := TList.Create;
  DevX := dlsym(nil, 'DevX');  { nil: RTLD_DEFAULT, where libkovra.so.1 is }
  DevY := dlsym(nil, 'DevY');
  main_data := dlsym(nil, 'main_data');
  callbackRec := dlsym(nil, 'callbackRec');
  internalreadFlag := dlsym(nil, 'internalreadFlag');
  ackNakFlag := dlsym(nil, 'ackNakFlag');

finalization
  { No OnReply runs in a program that is ending. A link whose OnReply is
    under way (maybe waiting for a lock the ending thread holds) is left to
    the library, which waits for nothing at exit; the others are closed. }
  Registry.Enter;
  Ending := True;
  Registry.Leave;
  while True do
  begin
    Registry.Enter;
    Idle := nil;
    for I := 0 to OpenShared.Count - 1 do
      if TKovraShared(OpenShared[I]).Running = 0 then
      begin
        Idle := TKovraShared(OpenShared[I]);
        Break;
      end;
    if Idle <> nil then
      OpenShared.Remove(Idle);
    Registry.Leave;
    if Idle = nil then
      Break;
    KOVRA_Fechar(InterlockedExchange(Idle.Link, 0));
  end;
end.
