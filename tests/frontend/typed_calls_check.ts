// The front end's calls as the type check sees them: the right ones compile,
// and each line under @ts-expect-error must be refused (an unused directive
// fails the check too). Never run, only type-checked.
import { call, command, listen, mutation, type Invoker, type Listener, type Ok } from '../../frontend/src/commands';
import { bridge as pages, usePool } from '../../frontend/src/shared';
import { core, db, onEvent } from '../../frontend/src/lib/core';

declare const bridge: Invoker & Listener;

export async function rightCalls(): Promise<void> {
  const locale: 'en' | 'ru' = await call(bridge, command('get_app_locale', {}));
  const size: number = await call(bridge, command('get_folder_size', { absolutePath: '/tmp' }));
  const exists: boolean = await call(bridge, command('plugin:fs|exists', { path: '/tmp' }));
  await call(bridge, command('request_app_exit', { confirm: true }));
  await call(bridge, mutation({ name: 'context.archive', args: { id: 'c-1' } }));
  const stop = listen(bridge, 'download-status', (e) => {
    const percent: number = e.payload.data.percent;
    void percent;
  });
  const answer: Ok<'list_tree_children'> = [{ name: 'a' }];
  await call(pages, command('get_app_locale', {}));
  const sent: number = await core.folderSize('/tmp');
  await db.contextArchive('c-1');
  const heard = onEvent('download-status', (e) => { const percent: number = e.payload.data.percent; void percent; });
  void [locale, size, exists, stop, answer, sent, heard];
}

export async function wrongCalls(): Promise<void> {
  // @ts-expect-error an unknown command
  command('no_such_command', {});
  // @ts-expect-error a key in the wrong case
  command('get_folder_size', { absolute_path: '/tmp' });
  // @ts-expect-error a missing required argument
  command('request_app_exit', {});
  // @ts-expect-error an argument of the wrong type
  command('cancel_copy_job', { jobId: 7 });
  // @ts-expect-error an argument the command does not take
  command('get_tabs_in_memory', { id: 'tab' });
  // @ts-expect-error a plugin command with the core's argument keys
  command('plugin:fs|exists', { absolutePath: '/tmp' });
  // @ts-expect-error a plain string where a channel goes
  command('start_copy_job', { request: { sourcePath: '/a', destinationPath: '/b' }, onUpdate: '__CHANNEL__:1' });
  // @ts-expect-error the answer read as another type
  const text: string = await call(bridge, command('get_folder_size', { absolutePath: '/tmp' }));
  // @ts-expect-error an unknown mutation
  mutation({ name: 'context.explode', args: { id: 'c-1' } });
  // @ts-expect-error one mutation's name with another's arguments
  mutation({ name: 'context.archive', args: { contextId: 'c-1' } });
  // @ts-expect-error an unknown event
  listen(bridge, 'download-state', () => {});
  // @ts-expect-error a payload read as something it is not
  listen(bridge, 'download-status', (e) => { const id: number = e.payload.data.id; void id; });
  // @ts-expect-error a sent call's answer read as another type
  const sentText: string = await core.folderSize('/tmp');
  // @ts-expect-error a sent call with an argument of the wrong type
  core.cancelCopyJob(7);
  // @ts-expect-error an event heard by a name the core does not send
  onEvent('download-state', () => {});
  // @ts-expect-error a pool the front end does not know
  usePool('pool.noSuchPool');
  // @ts-expect-error the pages' bridge takes no call by a plain name
  await pages.invoke('get_app_locale', {});
  // @ts-expect-error nor listens to an event by a plain name
  pages.listen('download-status', () => {});
  void [text, sentText];
}
